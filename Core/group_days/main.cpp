// group_days: keeps the day rows of the metering database up to date.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "configdb.h"
#include "day_pass.h"
#include "main_loop.h"
#include "open_db.h"
#include "service_state.h"

int main() {
  group_days::set_up_signals();

  // Unreadable or unaccepted settings end the service at once, silently.
  const configdb::ConfigResult settings = configdb::ReadConfig();
  if (settings.error) _exit(11);

  auto db = group_days::open_db(settings.config);
  if (!db) {
    // A reader that has gone ends the process by SIGPIPE instead.
    group_days::write_or_die(1, db.error() + "\n");
    _exit(0);
  }

  group_days::run_forever(
      [&db](std::int64_t last_id) { return group_days::run_day_pass(*db, last_id).last_id; },
      group_days::kPassInterval, group_days::sleep_monotonic);
}
