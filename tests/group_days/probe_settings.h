// What the bench's probes read from their command line alike: HOST PORT
// USER PASSWORD DATABASE, and a CA file (PEM) that asks for TLS with
// VERIFY_IDENTITY against it.
#pragma once

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "mysql_client.h"

namespace probe {

// argv[1..5] as the settings, `ca` (may be null) read into them; a CA that
// cannot be read is said on stderr under `name` and gives nothing.
inline std::optional<mysql::Settings> settings_from(char** argv, const char* ca, const char* name) {
  mysql::Settings s;
  s.host = argv[1];
  s.port = argv[2];
  s.user = argv[3];
  s.password = argv[4];
  s.database = argv[5];
  if (ca == nullptr) return s;
  std::ifstream in(ca, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || in.bad()) {
    (void)std::fprintf(stderr, "%s: cannot read %s\n", name, ca);
    return std::nullopt;
  }
  s.tls.mode = mysql::TlsMode::verify_identity;
  s.tls.ca_pem = text.str();
  return s;
}

}  // namespace probe
