// gd_select YEAR MONTH DAY LAST_ID: prints the select a pass sends, from the
// service's own template, for the scripts that count what it delivers.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "day_text.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: gd_select YEAR MONTH DAY LAST_ID\n", stderr);
    return 2;
  }
  std::array<std::int64_t, 4> v{};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char* text = argv[i + 1];
    const char* end = text + std::strlen(text);
    const auto [stop, ec] = std::from_chars(text, end, v[i]);
    if (ec != std::errc{} || stop != end || stop == text) {
      (void)std::fprintf(stderr, "gd_select: not an integer: %s\n", text);
      return 2;
    }
  }
  std::string sql;
  group_days::kSelectText.fill(sql, v);
  (void)std::fwrite(sql.data(), 1, sql.size(), stdout);
  return 0;
}
