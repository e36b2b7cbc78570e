// group_days: keeps the day rows of the metering database up to date.
#include <unistd.h>

#include <ctime>
#include <string>
#include <utility>

#include "configdb.h"
#include "day_pass.h"
#include "journal.h"
#include "local_date.h"
#include "main_loop.h"
#include "mysql_client.h"
#include "notify.h"
#include "open_db.h"
#include "output.h"
#include "pass_status.h"
#include "service_state.h"
#include "tls_files.h"

namespace {

// The unit does not restart the service after this status: a settings file
// that is unreadable or not accepted stays so until an operator acts.
constexpr int kExitBadSettings = 11;

}  // namespace

int main() {
  // Before anything of OpenSSL's: it takes its allocation functions and
  // whether to load its error texts once.
  mysql::reuse_small_openssl_blocks();
  mysql::defer_openssl_error_texts();
  group_days::set_up_signals();

  // Unreadable or unaccepted settings end the service at once, silently.
  const configdb::ConfigResult settings = configdb::ReadConfig();
  if (settings.error) _exit(kExitBadSettings);
  // The files it names are part of the settings, read now or never.
  auto tls = group_days::read_tls_files(settings.config);
  if (!tls) _exit(kExitBadSettings);
  auto server_key = group_days::read_server_key(settings.config);
  if (!server_key) _exit(kExitBadSettings);

  auto db = group_days::open_db(settings.config, std::move(*tls), std::move(*server_key));
  if (!db) {
    // A reader that has gone ends the process by SIGPIPE instead.
    group_days::output::write_or_die(1, db.error() + "\n");
    _exit(0);
  }

  const group_days::Notifier notifier = group_days::Notifier::from_environment();
  notifier.send("READY=1");
  group_days::PassAlarm alarm(group_days::Journal::from_environment());
  std::uint64_t passes = 0;
  group_days::run_forever(
      [&](group_days::PassMemory& memory) {
        const std::time_t began = std::time(nullptr);
        const group_days::PassOutcome outcome = group_days::run_day_pass(*db, memory);
        const std::time_t next = std::time(nullptr) + group_days::kPassInterval.count();
        const std::string status = group_days::pass_status(++passes, localdate::local_time(began),
                                                           outcome, localdate::local_time(next));
        // The dump also tells what the look-back holds.
        group_days::note_last_pass(status + "; " + group_days::grouped(memory.copied_kept()) +
                                   " copied ids kept");
        // Before the status, so that whoever sees the status sees the entry.
        alarm.after_pass(outcome, status);
        notifier.send("STATUS=" + status);
      },
      group_days::kPassInterval, group_days::sleep_monotonic);
}
