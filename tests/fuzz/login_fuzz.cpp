// Fuzz entry: the client's login against an arbitrary server. The input is
// cut into packets (two bytes of length, little-endian, then the payload);
// every packet the client would send is dropped, as if the server read it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "sansio/login.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::string_view kPassword = "fuzz-secret-pw";
  mysql::Settings settings;
  settings.user = "grouper";
  settings.password = std::string(kPassword);
  settings.database = "metering";
  mysql::detail::Login login(settings);
  // A server may echo anything it was sent; only what it never saw counts.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool server_knows = input.find(kPassword) != std::string_view::npos;
  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 2) {
    const std::size_t n = std::min<std::size_t>(in[0] | (in[1] << 8), in.size() - 2);
    const auto step = login.on_packet(in.subspan(2, n));
    in = in.subspan(2 + n);
    using Kind = mysql::detail::Step::Kind;
    if (step.kind == Kind::done) break;
    if (step.kind == Kind::failed) {
      // A refusal never carries the password.
      if (!server_knows && login.take_error().message.find(kPassword) != std::string::npos)
        std::abort();
      break;
    }
    const std::string_view sent(reinterpret_cast<const char*>(step.packet.data()),
                                step.packet.size());
    if (!server_knows && sent.find(kPassword) != std::string_view::npos) std::abort();
  }
  return 0;
}
