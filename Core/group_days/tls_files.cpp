// Reads and checks the TLS files and the server's key file of the settings.
#include "tls_files.h"

#include <cstddef>
#include <string_view>
#include <utility>

#include "fileio.h"
#include "mysql_client.h"

namespace group_days {
namespace {

// A PEM file of a few certificates is some kilobytes; this only stops a
// path that leads to a device or a runaway file.
constexpr std::size_t kMaxPemFile = std::size_t{1} << 20;

// There is no default label, so a compiler that checks switches over enumerations can report a
// mode that configdb has and this mapping lacks.
mysql::TlsMode mode_of(configdb::SslMode m) {
  switch (m) {
    case configdb::SslMode::required:
      return mysql::TlsMode::required;
    case configdb::SslMode::verify_ca:
      return mysql::TlsMode::verify_ca;
    case configdb::SslMode::verify_identity:
      return mysql::TlsMode::verify_identity;
    case configdb::SslMode::disabled:
      break;
  }
  return mysql::TlsMode::disabled;
}

std::string named(std::string_view key, const std::string& path) {
  return std::string(key) + " '" + path + "'";
}

// An empty path is a setting left out: it succeeds and leaves `out` as it was, so the caller's
// empty string goes on to mean "not set". A failed read leaves `out` alone too.
std::expected<void, std::string> read_into(std::string& out, std::string_view key,
                                           const std::string& path) {
  if (path.empty()) return {};
  auto text = fileio::read_regular_file(path, kMaxPemFile);
  if (!text) return std::unexpected("cannot read " + named(key, path) + ": " + text.error().text);
  out = std::move(*text);
  return {};
}

}  // namespace

// The files are read whatever the mode is, so a path that cannot be read is an error even with TLS
// disabled. The first failure ends the work, in the order CA, certificate, key, and is the only
// one told.
std::expected<mysql::Tls, std::string> read_tls_files(const configdb::Config& config) {
  mysql::Tls tls;
  tls.mode = mode_of(configdb::ssl_mode(config));
  if (auto r = read_into(tls.ca_pem, "Dbsslca", config.Dbsslca); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_into(tls.cert_pem, "Dbsslcert", config.Dbsslcert); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = read_into(tls.key_pem, "Dbsslkey", config.Dbsslkey); !r) {
    return std::unexpected(r.error());
  }
  // This comes after all three reads because whether key and certificate belong together can only
  // be judged with both at hand.
  auto checked = mysql::check_tls(tls);
  if (checked) return tls;
  const mysql::TlsFault& f = checked.error();
  using Part = mysql::TlsFault::Part;
  switch (f.part) {
    case Part::ca:
      return std::unexpected(named("Dbsslca", config.Dbsslca) + ": " + f.text);
    case Part::cert:
      return std::unexpected(named("Dbsslcert", config.Dbsslcert) + ": " + f.text);
    case Part::key:
      return std::unexpected(named("Dbsslkey", config.Dbsslkey) + ": " + f.text);
    // Neither file is at fault alone, so both settings are named, and the fault's own text is left
    // out.
    case Part::pair:
      return std::unexpected(named("Dbsslkey", config.Dbsslkey) + " does not match " +
                             named("Dbsslcert", config.Dbsslcert));
    // A set-up fault belongs to no single file, so the text after the switch names no setting.
    case Part::setup:
      break;
  }
  return std::unexpected("TLS cannot be set up: " + f.text);
}

std::expected<std::string, std::string> read_server_key(const configdb::Config& config) {
  std::string pem;
  if (auto r = read_into(pem, "Dbserverkey", config.Dbserverkey); !r) {
    return std::unexpected(r.error());
  }
  // The check also runs when Dbserverkey is not set, on an empty text, and has to accept that for
  // the unset key to come back as an empty string.
  if (auto checked = mysql::check_server_key(pem); !checked) {
    return std::unexpected(named("Dbserverkey", config.Dbserverkey) + ": " + checked.error());
  }
  return pem;
}

}  // namespace group_days
