// one_line.cpp: texts and errors as one line for an operator.
#include "mysql_client.h"

#include <string>
#include <string_view>

namespace mysql {

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7F) ? '?' : c;
  }
  return out;
}

std::string one_line(const Error& e) {
  std::string out = one_line(e.message);
  if (e.kind == ErrorKind::server) out += " [" + std::to_string(e.server_code) + "]";
  return out;
}

}  // namespace mysql
