// configdb: the service's settings, read from one TOML file at start-up.
#pragma once

#include <optional>
#include <string>

namespace configdb {

// The settings record; a field the file does not set holds empty text.
struct Config {
  std::string Dbhost;
  std::string Dbport;
  std::string Dblogin;
  std::string Dbpass;
  std::string Dbname;
};

// A failed read: only a message, never the password.
struct Error {
  std::string message;
};

// A fresh record in every case; the error is empty on success. On failure the
// record holds what was set before the failing key (nothing for an unreadable
// or invalid file).
struct ConfigResult {
  Config config;
  std::optional<Error> error;
};

// Reads /etc/tarvolen/config.toml.
ConfigResult ReadConfig();

// Reads the settings file at `name`. Exposed for tests; the service itself
// only calls ReadConfig.
ConfigResult read_by_name_file(const std::string& name);

}  // namespace configdb
