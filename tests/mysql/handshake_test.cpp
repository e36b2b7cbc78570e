// The handshake response byte for byte, and the capability flags behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

using namespace std::string_literals;
namespace p = mysql::protocol;

// Flags a server may offer that this client never takes up.
constexpr std::uint32_t kFoundRows = 1U << 1;
constexpr std::uint32_t kCompress = 1U << 5;
constexpr std::uint32_t kInteractive = 1U << 10;
constexpr std::uint32_t kSsl = 1U << 11;
constexpr std::uint32_t kMultiStatements = 1U << 16;
constexpr std::uint32_t kConnectAttrs = 1U << 20;
constexpr std::uint32_t kDeprecateEof = 1U << 24;

TEST(Capabilities, ExactlyTheFlagsThisClientSends) {
  struct Case {
    const char* name;
    std::uint32_t server;
    bool database;
    std::uint32_t expected;
  };
  // long password 0x1, local files 0x80, 4.1 0x200, transactions 0x2000,
  // secure connection 0x8000, multi results 0x20000, plugin auth 0x80000;
  // long flag 0x4 only when offered; connect with db 0x8 only with a database;
  // never TLS, compression, multi statements, found rows, interactive,
  // attributes or the EOF-less results, even from a server offering just those.
  const Case cases[] = {
      {"server offers everything, no database", 0xffffffff, false, 0x000aa285},
      {"server offers everything, database", 0xffffffff, true, 0x000aa28d},
      {"server without long flag, database", 0xfffffffb, true, 0x000aa289},
      {"bare server, no database", p::kClientProtocol41, false, 0x000aa281},
      {"server offers only what is never sent",
       p::kClientProtocol41 | kSsl | kCompress | kMultiStatements | kFoundRows | kInteractive |
           kConnectAttrs | kDeprecateEof,
       false, 0x000aa281},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(p::client_capabilities(c.server, c.database), c.expected);
  }
}

TEST(HandshakeResponse, ExactBytes) {
  const std::vector<std::uint8_t> scramble = {0xb3, 0x2b, 0xb3, 0xa5, 0x83, 0xe1, 0x34,
                                              0x0c, 0x0a, 0x11, 0x08, 0xd5, 0x8b, 0x1b,
                                              0xe4, 0x97, 0x81, 0xad, 0x8c, 0x2f};
  const std::string filler(23, '\0');
  struct Case {
    const char* name;
    std::uint32_t caps;
    std::string user;
    std::vector<std::uint8_t> auth;
    std::string database;
    std::string plugin;
    std::string expected;
  };
  const Case cases[] = {
      {"with database", 0x000aa28d, "gd_admin", scramble, "gd_test", "mysql_native_password",
       "\x8d\xa2\x0a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "gd_admin\x00"s + "\x14"s + std::string(scramble.begin(), scramble.end()) +
           "gd_test\x00"s + "mysql_native_password\x00"s},
      {"without database", 0x000aa285, "u", scramble, "", "mysql_native_password",
       "\x85\xa2\x0a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "u\x00"s + "\x14"s + std::string(scramble.begin(), scramble.end()) +
           "mysql_native_password\x00"s},
      {"empty password gives an empty answer",
       0x000aa285,
       "root",
       {},
       "",
       "caching_sha2_password",
       "\x85\xa2\x0a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "root\x00"s + "\x00"s + "caching_sha2_password\x00"s},
      {"sha256 key request, empty user",
       0x000aa285,
       "",
       {0x01},
       "",
       "sha256_password",
       "\x85\xa2\x0a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "\x00"s + "\x01\x01"s + "sha256_password\x00"s},
      // A password under a 2048-bit key is 256 bytes: past the one-byte length.
      {"long answer, length-encoded", 0x002aa285, "u", std::vector<std::uint8_t>(256, 0xab), "",
       "sha256_password",
       "\x85\xa2\x2a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "u\x00"s + "\xfc\x00\x01"s + std::string(256, '\xab') + "sha256_password\x00"s},
      {"short answer, length-encoded", 0x002aa285, "u", std::vector<std::uint8_t>(250, 0xab), "",
       "sha256_password",
       "\x85\xa2\x2a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "u\x00"s + "\xfa"s + std::string(250, '\xab') + "sha256_password\x00"s},
      {"answer of 64 KiB, length-encoded", 0x002aa285, "u",
       std::vector<std::uint8_t>(0x10000, 0xab), "", "sha256_password",
       "\x85\xa2\x2a\x00"
       "\x00\x00\x00\x00"
       "\x21"s +
           filler + "u\x00"s + "\xfd\x00\x00\x01"s + std::string(0x10000, '\xab') +
           "sha256_password\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = p::handshake_response(c.caps, c.user, c.auth, c.database, c.plugin);
    EXPECT_EQ(std::string(got.begin(), got.end()), c.expected);
  }
}

}  // namespace
