#include "servers.h"

#include <gtest/gtest.h>

namespace gdtest::servers {

std::string server_files() {
  const std::string& socket = test_db().socket;
  return socket.substr(0, socket.rfind('/'));
}

bool plugin_active(const std::string& name) {
  return admin_value("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE PLUGIN_NAME = '" +
                     name + "' AND PLUGIN_STATUS = 'ACTIVE'") == "1";
}

Account::Account(std::string name, const std::string& plugin, const std::string& password,
                 const std::string& extra)
    : name_(std::move(name)) {
  std::string auth = " IDENTIFIED BY '" + password + "'";
  // MySQL names the plugin WITH and takes the password BY; MariaDB takes it
  // VIA, the password hashed USING.
  if (!plugin.empty()) {
    auth = mysql_server() ? " IDENTIFIED WITH " + plugin + " BY '" + password + "'"
                          : " IDENTIFIED VIA " + plugin + " USING PASSWORD('" + password + "')";
  }
  admin_sql("DROP USER IF EXISTS '" + name_ + "'@'%'; CREATE USER '" + name_ + "'@'%'" + auth +
            extra);
}

Account::~Account() { admin_sql("DROP USER IF EXISTS '" + name_ + "'@'%'"); }

std::string tls_file(const std::string& name) { return test_db().tls + "/" + name; }

mysql::Settings tls_settings(const std::string& user, const std::string& password,
                             mysql::TlsMode mode, const std::string& ca_path,
                             const std::string& cert_path, const std::string& key_path) {
  mysql::Settings s = client_settings(user, password, {.database = ""});
  s.tls.mode = mode;
  if (!ca_path.empty()) s.tls.ca_pem = read_text_file(ca_path);
  if (!cert_path.empty()) {
    s.tls.cert_pem = read_text_file(cert_path);
    s.tls.key_pem = read_text_file(key_path);
  }
  return s;
}

}  // namespace gdtest::servers
