// Fuzz entry: the TOML reader on arbitrary bytes. A refusal is fine; a crash,
// a sanitizer report or an error without a position is not.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "toml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto root = toml::parse(text);
  if (!root && (root.error().line == 0 || root.error().message().empty())) std::abort();
  return 0;
}
