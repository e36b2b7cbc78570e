// Reads a document of N units, for the instruction check, which runs this
// under callgrind at N and at 4N, counting only inside growth_probe_measured:
//   toml_growth_probe sections N   N sections as the 10 MiB test has them
//   toml_growth_probe keys N       N keys in one table, then a duplicate
// Exits 0 only when the reader gave what the document must give, so that a
// count is never of a read that stopped early.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "big_documents.h"
#include "growth_probe.h"
#include "toml.h"

struct Outcome {
  bool parsed = false;
  std::size_t entries = 0;  // of the root table, when parsed
  std::uint32_t line = 0;   // of the error, when not
};

// The instructions counted: the whole read and the freeing of its tree.
extern "C" [[gnu::noinline]] void growth_probe_measured(const std::string* text, Outcome* out) {
  const auto r = toml::parse(*text);
  out->parsed = r.has_value();
  if (r) {
    out->entries = r->entries().size();
  } else {
    out->line = r.error().line;
  }
}

int main(int argc, char** argv) {
  const auto n = growthprobe::size_from(argc == 3 ? argv[2] : "", 78);
  if (!n) {
    (void)std::fputs("usage: toml_growth_probe sections|keys N (N >= 78)\n", stderr);
    return 2;
  }
  const std::string_view mode = argv[1];
  std::string text;
  if (mode == "sections") {
    for (int i = 0; i < *n; ++i) tomltest::append_section(text, i);
  } else if (mode == "keys") {
    text = tomltest::many_keys_then_a_duplicate(*n);
  } else {
    (void)std::fputs("toml_growth_probe: unknown mode\n", stderr);
    return 2;
  }
  Outcome out;
  growth_probe_measured(&text, &out);
  const auto want = static_cast<std::size_t>(*n);
  const bool ok =
      mode == "sections" ? out.parsed && out.entries == want : !out.parsed && out.line == want + 1;
  if (!ok)
    (void)std::fputs("toml_growth_probe: the reader did not give the expected result\n", stderr);
  return ok ? 0 : 1;
}
