// The fixture's certificates as the client's TLS settings.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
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

// A login of `user` through `pool` that TLS refuses: an auth error, one
// client line (its marked text is returned, empty when there was none),
// and nothing of the login at the server (no Connect of `user` in its log).
inline std::string refused_tls_login(mysql::Pool& pool, const std::string& user,
                                     mysql::Error& error) {
  LogSince log;
  StderrCapture err;
  auto rows = pool.query("SELECT 1");
  EXPECT_FALSE(rows.has_value()) << "logged in";
  if (rows.has_value()) return {};
  error = rows.error();
  EXPECT_EQ(error.kind, mysql::ErrorKind::auth) << describe(error);
  EXPECT_TRUE(log.connects_of(user).empty()) << "the login went out";
  const auto lines = err.client_lines();
  EXPECT_EQ(lines.size(), 1u) << err.text();
  return lines.size() == 1 ? marked_text(lines[0]) : std::string();
}

}  // namespace mysqldb
