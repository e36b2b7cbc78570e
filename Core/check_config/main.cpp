// group_days-check-config: reads the service's settings file the way the
// service does and says in one line whether the service would accept it;
// with --connect, also whether the service could log in and what today's
// pass would read.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "configdb.h"
#include "day_pass.h"
#include "local_date.h"
#include "mysql_client.h"
#include "open_db.h"
#include "pass_status.h"
#include "tls_files.h"

namespace {

// The lines end up in the journal: no control bytes from the file reach them.
using mysql::one_line;

// Never Dbpass: the line is meant for logs.
std::string summary(const configdb::Config& c) {
  std::string line = "ok: host '";
  line += one_line(c.Dbhost);
  line += "', port '";
  line += one_line(c.Dbport);
  line += "', login '";
  line += one_line(c.Dblogin);
  line += "', database '";
  line += one_line(c.Dbname);
  // The mode, which says what of the link is checked, also when it is none.
  line += "', TLS ";
  line += configdb::ssl_mode_name(configdb::ssl_mode(c));
  line += '\n';
  return line;
}

// A line that did not get out is a failed check, also after "ok".
int print(const std::string& line, std::FILE* to, int status) {
  if (std::fputs(line.c_str(), to) < 0 || std::fflush(to) != 0) return 1;
  return status;
}

// The file holds the password (or, for the key file, the client's key):
// readable by others than its owner and group, it is told, but still
// accepted, as the service accepts it.
int warn_if_others_may_read(const std::string& path, std::string_view what = "settings file") {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || (st.st_mode & S_IROTH) == 0) return 0;
  std::string mode = "0000";
  auto bits = static_cast<unsigned>(st.st_mode & 07777);
  for (auto digit = mode.rbegin(); digit != mode.rend(); ++digit, bits >>= 3) {
    *digit = static_cast<char>('0' + (bits & 7));
  }
  return print("warning: " + std::string(what) + " '" + one_line(path) +
                   "' can be read by others than its owner and group (mode " + mode + ")\n",
               stderr, 0);
}

int connect_failed(const mysql::Error& e) {
  return print("connect failed: " + one_line(e) + "\n", stderr, 1);
}

// The service's own client and select; nothing is written to the database.
int try_connect(const configdb::Config& c, mysql::Tls tls, std::string server_key) {
  auto db = group_days::open_db(c, std::move(tls), std::move(server_key));
  if (!db) return print(one_line(db.error()) + "\n", stderr, 1);
  const group_days::PassOutcome o = group_days::count_day_rows(*db, localdate::today());
  if (o.stop != group_days::PassStop::none) return connect_failed(*o.error);
  std::string line = "ok: logged in to ";
  line += one_line(mysql::host_or_local(c.Dbhost));
  line += ':';
  line += one_line(c.Dbport);
  line += " as ";
  line += one_line(c.Dblogin);
  line += " (";
  line += db->auth_method();
  line += "); today's select delivers ";
  line += group_days::grouped(o.delivered);
  line += " rows, ";
  line += group_days::grouped(o.accepted);
  line += " would be copied\n";
  if (!db->tls_summary().empty()) {
    line += "ok: over ";
    line += one_line(db->tls_summary());
    line += '\n';
  }
  return print(line, stdout, 0);
}

}  // namespace

int main(int argc, char** argv) {
  int at = 1;
  const bool connect = at < argc && std::string_view(argv[at]) == "--connect";
  if (connect) ++at;
  // Only a path may follow; an option-like word is a mistake, not a file.
  const bool bad = argc - at > 1 || (at < argc && argv[at][0] == '-');
  if (bad) return print("usage: group_days-check-config [--connect] [FILE]\n", stderr, 2);
  const std::string path = at < argc ? argv[at] : std::string(configdb::kSettingsPath);
  const configdb::ConfigResult r = configdb::read_by_name_file(path);
  if (r.error) return print(one_line(r.error->message) + "\n", stderr, 1);
  if (warn_if_others_may_read(path) != 0) return 1;
  auto tls = group_days::read_tls_files(r.config);
  if (!tls) return print(one_line(tls.error()) + "\n", stderr, 1);
  if (!r.config.Dbsslkey.empty() &&
      warn_if_others_may_read(r.config.Dbsslkey, "key file (Dbsslkey)") != 0) {
    return 1;
  }
  // The server's key is a public one: whoever may read it is not told.
  auto server_key = group_days::read_server_key(r.config);
  if (!server_key) return print(one_line(server_key.error()) + "\n", stderr, 1);
  if (connect) return try_connect(r.config, std::move(*tls), std::move(*server_key));
  return print(summary(r.config), stdout, 0);
}
