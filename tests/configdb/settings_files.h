// Settings files written by the tests and the instruction probe into a
// private directory, and the large file both read.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace configdbtest {

// A private directory for the settings files, removed with all it holds.
class SettingsDir {
 public:
  SettingsDir() {
    char templ[] = "/tmp/gd-configdb-XXXXXX";
    if (mkdtemp(templ) != nullptr) path_ = templ;
  }
  SettingsDir(const SettingsDir&) = delete;
  SettingsDir& operator=(const SettingsDir&) = delete;
  ~SettingsDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }

  std::string write(const std::string& name, std::string_view text) const {
    const std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return file;
  }

 private:
  std::string path_;
};

// The five settings, which a large file starts with: Dbhost 'h', Dbport
// '1', Dblogin 'l', Dbpass 'p', Dbname 'n'.
inline constexpr std::string_view kFiveSettings =
    "Dbhost = 'h'\nDbport = '1'\nDblogin = 'l'\nDbpass = 'p'\nDbname = 'n'\n";

// A table [t<n>] that the reader must parse and pass over.
inline void append_table(std::string& text, int n) {
  const std::string s = std::to_string(n);
  text += "[t" + s + "]\n";
  text += "k = \"value " + s + "\"\nlist = [1, 2, 3]\n";
}

}  // namespace configdbtest
