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

// A line that did not get out is a failed check, also after "ok".
int print(const std::string& line, std::FILE* to, int status) {
  if (std::fputs(line.c_str(), to) < 0 || std::fflush(to) != 0) return 1;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    return print("usage: group_days-check-config [FILE]\n", stderr, 2);
  }
  const configdb::ConfigResult r =
      argc == 2 ? configdb::read_by_name_file(argv[1]) : configdb::ReadConfig();
  if (r.error) return print(shown(r.error->message) + "\n", stderr, 1);
  return print(summary(r.config), stdout, 0);
}
