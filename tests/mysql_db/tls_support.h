// The fixture's certificates as the client's TLS settings.
#pragma once

#include <string>

#include "db.h"
#include "mysql_types.h"

namespace mysqldb {

// The PEM text of the fixture's file `name` (such as "ca.pem").
inline std::string fixture_pem(const std::string& name) {
  return gdtest::read_text_file(gdtest::test_db().tls + "/" + name);
}

// `mode` with the CA file `ca` ("" for none) and, when `client`, the
// client certificate and key.
inline mysql::Tls fixture_tls(mysql::TlsMode mode, const std::string& ca = "ca.pem",
                              bool client = false) {
  mysql::Tls tls;
  tls.mode = mode;
  if (!ca.empty()) tls.ca_pem = fixture_pem(ca);
  if (client) {
    tls.cert_pem = fixture_pem("client.pem");
    tls.key_pem = fixture_pem("client.key");
  }
  return tls;
}

}  // namespace mysqldb
