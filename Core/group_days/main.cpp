// group_days: keeps the day rows of the metering database up to date.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "configdb.h"
#include "day_pass.h"
#include "main_loop.h"
#include "open_db.h"
#include "service_state.h"

namespace {

// Unbuffered, so the line is out before the process ends. A reader that has
// gone ends the process by SIGPIPE, which keeps its default effect.
void write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main() {
  group_days::set_up_signals();

  // Unreadable or unaccepted settings end the service at once, silently.
  const configdb::ConfigResult settings = configdb::ReadConfig();
  if (settings.error) _exit(11);

  auto db = group_days::open_db(settings.config);
  if (!db) {
    write_all(1, db.error() + "\n");
    _exit(0);
  }

  group_days::run_forever(
      [&db](std::int64_t last_id) { return group_days::run_day_pass(*db, last_id); },
      group_days::kPassInterval, group_days::sleep_monotonic);
}
