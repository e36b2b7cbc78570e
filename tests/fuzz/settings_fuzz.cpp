// Fuzz entry: the settings module on arbitrary file contents, held in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "configdb.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto r = configdb::read_config_text(text, "fuzz.toml");
  // A refusal must say why.
  if (r.error && r.error->message.empty()) std::abort();
  return 0;
}
