// Settings record to database handle.
#include "open_db.h"

#include <ctime>
#include <utility>

#include "local_date.h"
#include "output.h"

namespace group_days {

std::expected<mysql::Pool, std::string> open_db(const configdb::Config& config, mysql::Tls tls,
                                                std::string server_key_pem) {
  mysql::Settings settings;
  settings.host = config.Dbhost;
  settings.port = config.Dbport;
  settings.user = config.Dblogin;
  settings.password = config.Dbpass;
  settings.database = config.Dbname;
  settings.tls = std::move(tls);
  settings.server_key_pem = std::move(server_key_pem);
  // The client's diagnostic lines carry the same local time as the pass.
  settings.local_time = [] { return localdate::local_time(std::time(nullptr)); };
  settings.log_sink = output::client_line;
  // Making the pool only stores the settings; nothing here can fail, so the
  // error branch is never taken today. It stays so that main's contract
  // holds if setting up the client ever can fail.
  return mysql::Pool(std::move(settings));
}

}  // namespace group_days
