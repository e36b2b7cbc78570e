// Packets a MySQL server sends, built by their documented layouts for the
// tests of the client: the unit tests feed them to its readers, the fake
// server sends them. Payloads only; framing (length + sequence id) is the
// sender's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdtest::packets {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Capability flags.
inline constexpr std::uint32_t kLongPassword = 1U << 0;
inline constexpr std::uint32_t kFoundRows = 1U << 1;
inline constexpr std::uint32_t kLongFlag = 1U << 2;
inline constexpr std::uint32_t kConnectWithDb = 1U << 3;
inline constexpr std::uint32_t kCompress = 1U << 5;
inline constexpr std::uint32_t kLocalFiles = 1U << 7;
inline constexpr std::uint32_t kProtocol41 = 1U << 9;
inline constexpr std::uint32_t kInteractive = 1U << 10;
inline constexpr std::uint32_t kSsl = 1U << 11;
inline constexpr std::uint32_t kTransactions = 1U << 13;
inline constexpr std::uint32_t kSecureConnection = 1U << 15;
inline constexpr std::uint32_t kMultiStatements = 1U << 16;
inline constexpr std::uint32_t kMultiResults = 1U << 17;
inline constexpr std::uint32_t kPluginAuth = 1U << 19;
inline constexpr std::uint32_t kConnectAttrs = 1U << 20;
inline constexpr std::uint32_t kPluginAuthLenencData = 1U << 21;
inline constexpr std::uint32_t kDeprecateEof = 1U << 24;

// What a current server offers, less the long column flag (tests add it).
inline constexpr std::uint32_t kServerCaps =
    kLongPassword | kFoundRows | kConnectWithDb | kLocalFiles | kProtocol41 | kTransactions |
    kSecureConnection | kMultiStatements | kMultiResults | kPluginAuth;

// Status flags.
inline constexpr std::uint16_t kAutocommit = 0x0002;
inline constexpr std::uint16_t kMoreResults = 0x0008;

std::string as_text(View bytes);
Bytes as_bytes(std::string_view text);
std::string hex(View bytes);

// Little-endian and length-encoded writers.
void put_u16(Bytes& out, std::uint16_t v);
void put_u32(Bytes& out, std::uint32_t v);
void put_lenenc(Bytes& out, std::uint64_t n);

// A 20-byte challenge without NUL bytes, different for each seed.
std::string challenge(std::uint8_t seed);

struct Greeting {
  std::uint8_t protocol = 10;
  std::uint32_t caps = kServerCaps | kLongFlag;
  std::string challenge = packets::challenge(1);
  std::string plugin = "mysql_native_password";
  std::string version = "5.5.5-10.11.6-MariaDB";
};

// Protocol::HandshakeV10 (or the same layout with another version byte).
Bytes greeting(const Greeting& g);
// Protocol::HandshakeV9: version, server version, thread id, scramble.
Bytes greeting_v9();

Bytes ok(std::uint64_t affected = 0, std::uint16_t status = kAutocommit);
// An empty `state` leaves out the '#' marker, as servers do before the login.
Bytes err(std::uint16_t code, std::string_view state, std::string_view message);
Bytes eof(std::uint16_t status = kAutocommit);
Bytes column_count(std::uint64_t n);
// Protocol::ColumnDefinition41 of a VARCHAR column.
Bytes column(std::string_view name);
// Text row: each value a length-encoded string, NULL as 0xfb.
Bytes row(const std::vector<std::optional<std::string>>& values);
// What comes before a result's rows: column count, definitions, EOF.
std::vector<Bytes> result_head(const std::vector<std::string>& names);
// 0xfe, plugin name<NUL>, plugin data<EOF>.
Bytes auth_switch(std::string_view plugin, std::string_view data);
// 0x01, plugin data<EOF>.
Bytes auth_more(std::string_view data);
// 0xfb + file name: the server asks for a file of the client's.
Bytes local_infile(std::string_view file);

}  // namespace gdtest::packets
