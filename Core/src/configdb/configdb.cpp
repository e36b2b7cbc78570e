// Reads the settings file into Config: the whole file must be TOML 0.4.0,
// then the top-level string keys of the record are taken, letter case ignored.
#include "configdb.h"

#include <array>
#include <cstdint>
#include <expected>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "fileio.h"
#include "toml.h"

namespace configdb {
namespace {

// A settings file is a few lines; this only stops a path that leads to a
// device or a runaway file from taking all memory.
constexpr std::size_t kMaxFileSize = std::size_t{16} * 1024 * 1024;

// Simple case folding (CaseFolding.txt, status C and S) reduced to what can
// matter: the field names are ASCII letters, so a key's character can only
// fold to one of theirs if its simple fold is an ASCII letter. Those are
// A-Z and a-z, U+017F LATIN SMALL LETTER LONG S (to s) and U+212A KELVIN
// SIGN (to k); every other code point folds to something non-ASCII or to
// itself. The Turkic I mappings (status T) and full foldings (F) are not
// simple folding.
bool equal_folded(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (const char n : name) {
    const char want = (n >= 'A' && n <= 'Z') ? static_cast<char>(n - 'A' + 'a') : n;
    if (i >= key.size()) return false;
    char got = key[i];
    std::size_t len = 1;
    if (got >= 'A' && got <= 'Z') {
      got = static_cast<char>(got - 'A' + 'a');
    } else if (key.substr(i, 2) == "\xC5\xBF") {  // U+017F
      got = 's';
      len = 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      got = 'k';
      len = 3;
    }
    if (got != want) return false;
    i += len;
  }
  return i == key.size();
}

struct Field {
  std::string_view name;
  std::string Config::* member;
};

// Record order, which decides among folded matches.
constexpr std::array<Field, 10> kFields{{
    {"Dbhost", &Config::Dbhost},
    {"Dbport", &Config::Dbport},
    {"Dblogin", &Config::Dblogin},
    {"Dbpass", &Config::Dbpass},
    {"Dbname", &Config::Dbname},
    {"Dbsslmode", &Config::Dbsslmode},
    {"Dbsslca", &Config::Dbsslca},
    {"Dbsslcert", &Config::Dbsslcert},
    {"Dbsslkey", &Config::Dbsslkey},
    {"Dbserverkey", &Config::Dbserverkey},
}};

struct ModeName {
  std::string_view name;
  SslMode mode;
};

// No PREFERRED: a mode that falls back to plain text under attack protects
// against nothing.
constexpr std::array<ModeName, 4> kModes{{
    {"DISABLED", SslMode::disabled},
    {"REQUIRED", SslMode::required},
    {"VERIFY_CA", SslMode::verify_ca},
    {"VERIFY_IDENTITY", SslMode::verify_identity},
}};
// What an absent or empty Dbsslmode means.
static_assert(kModes[0].mode == SslMode::disabled);

const ModeName* mode_for(std::string_view text) {
  for (const ModeName& m : kModes) {
    if (equal_folded(text, m.name)) return &m;
  }
  return nullptr;
}

constexpr unsigned bit(SslMode m) { return 1U << static_cast<unsigned>(m); }

struct FileKey {
  std::string_view name;
  std::string Config::* member;
  unsigned modes;  // bit(mode) of each mode that uses the file
};

// A file the mode does not use is refused: an operator who names a CA
// believes the link checked. Keys of one use stay adjacent, to be told
// together. Dbserverkey is for plain connections and fits every mode.
constexpr unsigned kVerifying = bit(SslMode::verify_ca) | bit(SslMode::verify_identity);
constexpr std::array<FileKey, 3> kFileKeys{{
    {"Dbsslca", &Config::Dbsslca, kVerifying},
    {"Dbsslcert", &Config::Dbsslcert, bit(SslMode::required) | kVerifying},
    {"Dbsslkey", &Config::Dbsslkey, bit(SslMode::required) | kVerifying},
}};

// "A, B or C" of the modes in `modes`, in kModes' order.
std::string mode_names(unsigned modes) {
  std::string out;
  std::size_t left = 0;
  for (const ModeName& m : kModes) left += (modes & bit(m.mode)) != 0 ? 1 : 0;
  for (const ModeName& m : kModes) {
    if ((modes & bit(m.mode)) == 0) continue;
    out += m.name;
    --left;
    if (left > 1) out += ", ";
    if (left == 1) out += " or ";
  }
  return out;
}

std::optional<std::string> unused_file_fault(const Config& c, const ModeName& mode) {
  std::string told;
  for (std::size_t i = 0; i < kFileKeys.size();) {
    const unsigned modes = kFileKeys[i].modes;
    std::string names;
    std::size_t set = 0;
    for (; i < kFileKeys.size() && kFileKeys[i].modes == modes; ++i) {
      if ((modes & bit(mode.mode)) != 0 || (c.*kFileKeys[i].member).empty()) continue;
      if (set++ > 0) names += " and ";
      names.append("'").append(kFileKeys[i].name).append("'");
    }
    if (set == 0) continue;
    if (!told.empty()) told += "; ";
    told +=
        names + (set == 1 ? " is" : " are") + " used only with 'Dbsslmode' " + mode_names(modes);
  }
  if (told.empty()) return std::nullopt;
  told += ", but 'Dbsslmode' is ";
  if (c.Dbsslmode.empty()) told += "absent or empty, which means ";
  told += mode.name;
  return told;
}

// What the keys say together, once all are read.
std::optional<std::string> tls_fault(const Config& c) {
  const ModeName* mode = c.Dbsslmode.empty() ? &kModes[0] : mode_for(c.Dbsslmode);
  if (mode == nullptr) {
    return "'Dbsslmode' is '" + c.Dbsslmode +
           "'; accepted: DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY, in any letter case";
  }
  if (auto fault = unused_file_fault(c, *mode)) return fault;
  if (c.Dbsslcert.empty() != c.Dbsslkey.empty()) {
    return c.Dbsslcert.empty() ? "'Dbsslkey' is set without 'Dbsslcert'"
                               : "'Dbsslcert' is set without 'Dbsslkey'";
  }
  return std::nullopt;
}

const Field* field_for(std::string_view key) {
  for (const Field& f : kFields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : kFields) {
    if (equal_folded(key, f.name)) return &f;
  }
  return nullptr;
}

ConfigResult settings_from_text(std::string_view text, std::string_view name) {
  ConfigResult r;
  auto root = toml::parse(text);
  if (!root) {
    const toml::ParseError& e = root.error();
    r.error = Error{"settings file '" + std::string(name) + "': " + e.message(), e.line, e.column};
    return r;
  }
  // Keys are taken in file order, so of two keys that differ only in letter
  // case the later one's value stays.
  for (const auto& [key, value] : root->entries()) {
    const Field* f = field_for(key);
    if (f == nullptr) continue;
    const std::string* s = value.as_string();
    if (s == nullptr) {
      std::string m = "settings file '";
      m += name;
      m += "': '";
      m += f->name;
      m += "' must be a string, but key '";
      m += key;
      m += "' holds: ";
      m += toml::type_name(value);
      r.error = Error{std::move(m), 0, 0};
      return r;
    }
    r.config.*(f->member) = *s;
  }
  if (auto fault = tls_fault(r.config)) {
    r.error = Error{"settings file '" + std::string(name) + "': " + *fault, 0, 0};
  }
  return r;
}

ConfigResult read_settings(const std::string& name) {
  auto text = fileio::read_regular_file(name, kMaxFileSize);
  if (!text) {
    ConfigResult r;
    r.error = Error{"cannot read settings file '" + name + "': " + text.error().text};
    return r;
  }
  return settings_from_text(*text, name);
}

// Nothing is thrown out of the module; memory is the one thing that can.
template <class Read>
ConfigResult guarded(std::string_view name, Read read) {
  try {
    return read();
  } catch (const std::bad_alloc&) {
    ConfigResult r;
    r.error = Error{"settings file '" + std::string(name) + "': out of memory"};
    return r;
  }
}

}  // namespace

ConfigResult read_by_name_file(const std::string& name) {
  return guarded(name, [&] { return read_settings(name); });
}

ConfigResult read_config_text(std::string_view contents, std::string_view name) {
  return guarded(name, [&] {
    if (contents.size() > kMaxFileSize) {
      ConfigResult r;
      r.error = Error{"cannot read settings file '" + std::string(name) + "': larger than " +
                      std::to_string(kMaxFileSize) + " bytes"};
      return r;
    }
    return settings_from_text(contents, name);
  });
}

SslMode ssl_mode(const Config& c) {
  const ModeName* m = mode_for(c.Dbsslmode);
  return m == nullptr ? SslMode::disabled : m->mode;
}

std::string_view ssl_mode_name(SslMode m) {
  for (const ModeName& n : kModes) {
    if (n.mode == m) return n.name;
  }
  return {};
}

ConfigResult ReadConfig() { return read_by_name_file(std::string(kSettingsPath)); }

}  // namespace configdb
