// group_days-check-config: reads the service's settings file the way the
// service does and says in one line whether the service would accept it.
#include <cstdio>
#include <string>
#include <string_view>

#include "configdb.h"

namespace {

// The line ends up in the journal: no control bytes from the file reach it.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

// Never Dbpass: the line is meant for logs.
std::string summary(const configdb::Config& c) {
  std::string line = "ok: host '";
  line += shown(c.Dbhost);
  line += "', port '";
  line += shown(c.Dbport);
  line += "', login '";
  line += shown(c.Dblogin);
  line += "', database '";
  line += shown(c.Dbname);
  line += "'\n";
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("usage: group_days-check-config [FILE]\n", stderr);
    return 2;
  }
  const configdb::ConfigResult r =
      argc == 2 ? configdb::read_by_name_file(argv[1]) : configdb::ReadConfig();
  if (r.error) {
    std::fputs((shown(r.error->message) + "\n").c_str(), stderr);
    return 1;
  }
  std::fputs(summary(r.config).c_str(), stdout);
  return 0;
}
