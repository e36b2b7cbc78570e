// errors.cpp: the system's words for an errno value.
#include "net/errors.h"

#include <cstring>

namespace mysql::detail {

// Room for the system's text of an errno value; a longer one is cut there.
constexpr std::size_t kErrnoTextRoom = 256;

std::string errno_text(int err) {
  char buf[kErrnoTextRoom];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
}

}  // namespace mysql::detail
