// Reads the settings file into Config: the whole file must be TOML 0.4.0,
// then the five top-level string keys are taken, letter case ignored.
#include "configdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <expected>
#include <new>
#include <string_view>

#include "toml.h"

namespace configdb {
namespace {

constexpr const char* kSettingsPath = "/etc/tarvolen/config.toml";

// A settings file is a few lines; this only stops a path that leads to a
// device or a runaway file from taking all memory.
constexpr std::size_t kMaxFileSize = std::size_t{16} * 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string system_error(const std::string& path, std::string_view call, int err) {
  std::string m = "cannot read settings file '";
  m += path;
  m += "': ";
  m += call;
  m += ": ";
  m += std::strerror(err);
  return m;
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hold the start-up
  // forever; it is refused below like every other file that is not regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(system_error(path, "open", errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error(path, "fstat", errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(path, "read", EISDIR));
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected("cannot read settings file '" + path + "': not a regular file");
  }
  std::string text;
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) <= kMaxFileSize) {
    text.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error(path, "read", errno));
    }
    if (got == 0) return text;
    if (text.size() + static_cast<std::size_t>(got) > kMaxFileSize) {
      return std::unexpected("cannot read settings file '" + path + "': larger than " +
                             std::to_string(kMaxFileSize) + " bytes");
    }
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
}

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
constexpr std::array<Field, 5> kFields{{
    {"Dbhost", &Config::Dbhost},
    {"Dbport", &Config::Dbport},
    {"Dblogin", &Config::Dblogin},
    {"Dbpass", &Config::Dbpass},
    {"Dbname", &Config::Dbname},
}};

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
    r.error = Error{"settings file '" + std::string(name) + "': " + root.error().message};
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
      r.error = Error{std::move(m)};
      return r;
    }
    r.config.*(f->member) = *s;
  }
  return r;
}

ConfigResult read_settings(const std::string& name) {
  auto text = read_whole_file(name);
  if (!text) {
    ConfigResult r;
    r.error = Error{std::move(text.error())};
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

ConfigResult ReadConfig() { return read_by_name_file(kSettingsPath); }

}  // namespace configdb
