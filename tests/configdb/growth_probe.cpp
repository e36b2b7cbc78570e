// Reads a settings file of the five settings and N tables from a private
// directory, for the instruction check, which runs this under callgrind at N
// and at 4N, counting only inside growth_probe_measured:
//   configdb_growth_probe N
// Exits 0 only when the reader gave the five settings, so that a count is
// never of a read that stopped early.
#include <cstdio>
#include <string>
#include <string_view>

#include "configdb.h"
#include "growth_probe.h"
#include "settings_files.h"

// The instructions counted: the read of the file and the check of its
// settings.
extern "C" [[gnu::noinline]] bool growth_probe_measured(const std::string* file) {
  const auto r = configdb::read_by_name_file(*file);
  const configdb::Config& c = r.config;
  return !r.error && c.Dbhost == "h" && c.Dbport == "1" && c.Dblogin == "l" && c.Dbpass == "p" &&
         c.Dbname == "n";
}

int main(int argc, char** argv) {
  const auto n = growthprobe::size_from(argc == 2 ? argv[1] : "", 1);
  if (!n) {
    (void)std::fputs("usage: configdb_growth_probe N (N >= 1)\n", stderr);
    return 2;
  }
  std::string text(configdbtest::kFiveSettings);
  for (int i = 0; i < *n; ++i) configdbtest::append_table(text, i);
  const configdbtest::SettingsDir dir;
  if (dir.path().empty()) {
    std::perror("configdb_growth_probe: mkdtemp");
    return 1;
  }
  const std::string file = dir.write("config.toml", text);
  if (!growth_probe_measured(&file)) {
    (void)std::fputs("configdb_growth_probe: the reader did not give the five settings\n", stderr);
    return 1;
  }
  return 0;
}
