// What the cases against each server share: where the server keeps its
// files, which plugins it has, accounts made for one case.
#pragma once

#include <string>

#include "db.h"
#include "mysql_client.h"

namespace gdtest::servers {

inline bool mysql_server() { return test_db().product == "mysql"; }

// The directory of the server's socket, pid file and data directory
// ("data"), as this host sees it (inside the root for a chroot's server).
std::string server_files();

using gdtest::admin_value;
using gdtest::GlobalSetting;

// Whether the server has authentication plugin `name` loaded.
bool plugin_active(const std::string& name);

// An account of the case's own at '%', of authentication plugin `plugin`
// (empty: the server's default) and password `password`, with the rest of a
// CREATE USER statement in `extra` (" REQUIRE X509"); dropped at the end.
class Account {
 public:
  Account(std::string name, const std::string& plugin, const std::string& password,
          const std::string& extra = "");
  ~Account();
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// A file of the server's TLS directory (scripts/mariadb-fixture names them).
std::string tls_file(const std::string& name);

// Settings for `user` at the server with TLS `mode` and, when named, the
// CA and the client's pair from files on this host.
mysql::Settings tls_settings(const std::string& user, const std::string& password,
                             mysql::TlsMode mode, const std::string& ca_path = "",
                             const std::string& cert_path = "", const std::string& key_path = "");

}  // namespace gdtest::servers
