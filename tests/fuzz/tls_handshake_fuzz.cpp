// Fuzz entry: what the client reads from a server that offers TLS, from its
// greeting to the end of the TLS handshake. The input is the greeting's
// payload behind two bytes of length, little-endian, then the server's bytes
// of the handshake as they would come (capture-tls.py makes such seeds). The
// client's TLS runs over a socketpair whose other end already holds those
// bytes and is shut for writing, so the handshake ends at their end at the
// latest, once with the certificate unchecked and once checked against a
// CA that signed none of the server's.
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>

#include "net/tls.h"
#include "sansio/login.h"

namespace {

// OpenSSL's random bytes from a counter: the same input takes the same path
// (the client's hello, its key share, its session id the same each time).
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::uint64_t g_counter = 0;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

int counter_bytes(unsigned char* buf, int num) {
  for (int i = 0; i < num; ++i)
    buf[i] = static_cast<unsigned char>(g_counter++ * 0x9e3779b97f4a7c15U >> 56);
  return 1;
}
int counter_status() { return 1; }

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
const RAND_METHOD kCounterRand = {nullptr, counter_bytes, nullptr,
                                  nullptr, counter_bytes, counter_status};
bool use_counter_rand() { return RAND_set_rand_method(&kCounterRand) == 1; }
#pragma clang diagnostic pop

// A CA of this entry's own, its key thrown away: the system's store stays
// out, and every chain the input brings is refused.
constexpr std::string_view kUnrelatedCa =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBqjCCAVGgAwIBAgIUCGFJ/tfwvLVJ3WPb1SzR2IuIkVowCgYIKoZIzj0EAwIw\n"
    "KjEoMCYGA1UEAwwfdGxzX2hhbmRzaGFrZV9mdXp6IHVucmVsYXRlZCBDQTAgFw0y\n"
    "NjEyMTgwNzE4NTJaGA8yMTI2MTEyNDA3MTg1MlowKjEoMCYGA1UEAwwfdGxzX2hh\n"
    "bmRzaGFrZV9mdXp6IHVucmVsYXRlZCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEH\n"
    "A0IABHxBZPf7Q2vbjH7NeYsMa+YHMr1i8L1YJOoEUkY4APXcmsmB1qd2z/GPw9ZK\n"
    "fydHQBFGWN9ja5NTQaXUSrnISgejUzBRMB0GA1UdDgQWBBSp6bcygsMnkWA8u4Bl\n"
    "RYMZo1sZMDAfBgNVHSMEGDAWgBSp6bcygsMnkWA8u4BlRYMZo1sZMDAPBgNVHRMB\n"
    "Af8EBTADAQH/MAoGCCqGSM49BAMCA0cAMEQCIC9slWRnlrFU0JwNtE1DtzkoMzLI\n"
    "o+gkPdOxhULpAQvkAiAFovpxc3WQO1FJRVciz76BsQw6UFz0tMLtVD9JUZsMDQ==\n"
    "-----END CERTIFICATE-----\n";

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// The TLS modes tried on every input, both for the same host name, so that
// the client's hello is one and the same and a seed answering it (see
// capture-tls.py) fits both.
constexpr std::string_view kHost = "localhost";
constexpr std::array<mysql::TlsMode, 2> kModes{mysql::TlsMode::required,
                                               mysql::TlsMode::verify_identity};

// One handshake of the client against `served`, with `login` past the
// greeting. What the client sends is not read, except into `hello_out` when
// set: the client's hello, for capture-tls.py to send a server.
void handshake(mysql::detail::Login& login, std::span<const std::uint8_t> served,
               const mysql::detail::TlsContext& ctx, const char* hello_out) {
  std::array<int, 2> ends{};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) std::abort();
  const Fd client{ends[0]};
  const Fd server{ends[1]};
  // What does not fit the pair's buffer at once is cut off: the client sees
  // its end there.
  const int room = 1 << 20;
  (void)setsockopt(server.fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  if (!served.empty()) (void)send(server.fd, served.data(), served.size(), MSG_DONTWAIT);
  if (shutdown(server.fd, SHUT_WR) != 0) std::abort();
  // The service's stall bound, short: nothing should ever wait for it.
  const timeval bound{.tv_sec = 1, .tv_usec = 0};
  (void)setsockopt(client.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  (void)setsockopt(client.fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  auto stream = mysql::detail::TlsStream::start(ctx, client.fd, kHost);
  if (hello_out != nullptr) {
    std::array<std::uint8_t, 4096> hello{};
    const ssize_t got = recv(server.fd, hello.data(), hello.size(), MSG_DONTWAIT);
    std::FILE* f = std::fopen(hello_out, "wb");
    if (got <= 0 || f == nullptr ||
        std::fwrite(hello.data(), 1, static_cast<std::size_t>(got), f) !=
            static_cast<std::size_t>(got)) {
      std::abort();
    }
    (void)std::fclose(f);
  }
  if (!stream) return;
  (void)(*stream)->summary();
  const mysql::detail::Step next = login.on_tls();
  if (next.kind == mysql::detail::Step::Kind::failed) return;
  if (!(*stream)->write_all(next.packet)) return;
  // What the server says next: never more than there is room for.
  std::array<std::uint8_t, 4096> answer{};
  const auto got = (*stream)->read_some(answer);
  if (got && *got > answer.size()) std::abort();
}

}  // namespace

// With GD_FUZZ_TLS_HELLO=FILE set, the client's hello of the first mode is
// written to FILE (of an input with only a greeting, it is all the client sends).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool kDeterministic = use_counter_rand();
  if (!kDeterministic) std::abort();
  static const auto kContexts = [] {
    std::array<std::shared_ptr<const mysql::detail::TlsContext>, kModes.size()> made;
    for (std::size_t i = 0; i < kModes.size(); ++i) {
      mysql::Tls tls;
      tls.mode = kModes[i];
      if (tls.mode != mysql::TlsMode::required) tls.ca_pem = kUnrelatedCa;
      auto ctx = mysql::detail::TlsContext::make(tls);
      if (!ctx) std::abort();
      made[i] = *ctx;
    }
    return made;
  }();
  static const char* const kHelloOut = std::getenv("GD_FUZZ_TLS_HELLO");
  if (size < 2) return 0;
  const std::span<const std::uint8_t> in(data, size);
  const std::size_t n = std::min<std::size_t>(in[0] | (in[1] << 8), size - 2);
  const std::span<const std::uint8_t> greeting = in.subspan(2, n);
  const std::span<const std::uint8_t> served = in.subspan(2 + n);
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    g_counter = 0;
    mysql::Settings settings;
    settings.user = "grouper";
    settings.password = "fuzz-secret-pw";
    settings.tls.mode = kModes[i];
    mysql::detail::Login login(settings);
    const mysql::detail::Step step = login.on_packet(greeting);
    if (step.kind != mysql::detail::Step::Kind::start_tls) return 0;
    handshake(login, served, *kContexts[i], i == 0 ? kHelloOut : nullptr);
  }
  return 0;
}
