// configdb: the service's settings, read from one TOML file at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace configdb {

// The settings record; a field the file does not set holds empty text.
struct Config {
  std::string Dbhost;
  std::string Dbport;
  std::string Dblogin;
  std::string Dbpass;
  std::string Dbname;
  // TLS to the server: the mode as written (empty: DISABLED) and the paths
  // of the PEM files; the files themselves are read where the service starts.
  // The braces keep g++ 12 quiet about a record written with the first five.
  std::string Dbsslmode{};  // NOLINT(readability-redundant-member-init)
  std::string Dbsslca{};    // NOLINT(readability-redundant-member-init)
  std::string Dbsslcert{};  // NOLINT(readability-redundant-member-init)
  std::string Dbsslkey{};   // NOLINT(readability-redundant-member-init)
  // The path of a PEM file with the server's RSA public key, used instead of
  // asking the server for it; read where the service starts, as the above.
  std::string Dbserverkey{};  // NOLINT(readability-redundant-member-init)
};

// Dbsslmode's values, as the MySQL client spells them.
enum class SslMode { disabled, required, verify_ca, verify_identity };

// The mode of a record that was read without an error.
SslMode ssl_mode(const Config& c);

// The mode as the MySQL client spells it: "DISABLED", "REQUIRED", ...
std::string_view ssl_mode_name(SslMode m);

// A failed read: only a message, never the password. For a file that is
// not valid TOML, also where in it the reader stopped.
struct Error {
  std::string message;
  std::uint32_t line = 0;    // 1-based; 0: not a fault at a place in the text
  std::uint32_t column = 0;  // 1-based, in bytes
};

// A fresh record in every case; the error is empty on success. On failure the
// record holds what was set before the failing key (nothing for an unreadable
// or invalid file).
struct ConfigResult {
  Config config;
  std::optional<Error> error;
};

// Where the service's settings live.
inline constexpr std::string_view kSettingsPath = "/etc/tarvolen/config.toml";

// Reads kSettingsPath.
ConfigResult ReadConfig();

// Reads the settings file at `name`. Exposed for tests and the settings
// checker; the service itself only calls ReadConfig.
//   - The whole file must be valid TOML 0.4.0; only top-level keys are read.
//   - A key sets the field of its exact name, else the first field equal to
//     it under simple case folding; keys naming no field are ignored.
//   - Keys are taken in file order: of two case variants of one field the
//     later wins, and a non-string value stops the read with the fields of
//     the earlier keys set.
//   - Dbsslmode must be empty or one of DISABLED, REQUIRED, VERIFY_CA and
//     VERIFY_IDENTITY, letter case ignored; empty means DISABLED.
//   - A file key the mode does not use is refused: Dbsslca is set only
//     with VERIFY_CA or VERIFY_IDENTITY, Dbsslcert and Dbsslkey only with
//     a mode other than DISABLED. Dbserverkey fits every mode.
//   - Dbsslcert and Dbsslkey come together or not at all.
//   - Where a rule above fails, the read fails, the fields set.
//   - Anything but a regular file of at most 16 MiB is refused.
ConfigResult read_by_name_file(const std::string& name);

// The same rules applied to `contents`, the text of a file called `name`
// (which only appears in messages); for callers that hold the bytes already.
ConfigResult read_config_text(std::string_view contents, std::string_view name = kSettingsPath);

}  // namespace configdb
