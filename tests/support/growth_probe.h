// What the growth probes share: each reads a size N from its command line
// and runs its function growth_probe_measured, the only code whose
// instructions tests/support/instruction-growth counts. That function is not
// inlined and not mangled (extern "C", noinline), so that callgrind finds it
// by this name in any build.
#pragma once

#include <charconv>
#include <optional>
#include <string_view>

namespace growthprobe {

// N written in decimal, when it is at least `least`.
inline std::optional<int> size_from(std::string_view text, int least) {
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n < least) return std::nullopt;
  return n;
}

}  // namespace growthprobe
