// Two passes of the service over the same rows, for scripts/bench: the
// second re-reads every row the first copied, through the look-back, and
// sends no update. Only the second runs inside reread_probe_measured, the
// one function the bench's callgrind run counts (--toggle-collect).
//   reread_probe HOST PORT USER PASSWORD DATABASE [CA]
// With CA (a PEM file) the passes use TLS, VERIFY_IDENTITY against it.
// The marks go to standard error as the service writes them. Prints the
// second pass's delivered, re-read and accepted rows; exits 1 unless both
// passes ended in good order and the second re-read what the first accepted
// and wrote nothing.
#include <cstdio>
#include <optional>
#include <string>

#include "day_pass.h"
#include "mysql_client.h"
#include "pass_memory.h"
#include "probe_settings.h"

extern "C" [[gnu::noinline]] void reread_probe_measured(mysql::Pool* db,
                                                        group_days::PassMemory* memory,
                                                        group_days::PassOutcome* out) {
  *out = group_days::run_day_pass(*db, *memory);
}

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    (void)std::fputs("usage: reread_probe HOST PORT USER PASSWORD DATABASE [CA]\n", stderr);
    return 2;
  }
  auto settings = probe::settings_from(argv, argc == 7 ? argv[6] : nullptr, "reread_probe");
  if (!settings) return 2;
  mysql::Settings& s = *settings;
  mysql::Pool db(std::move(s));
  group_days::PassMemory memory;
  const group_days::PassOutcome first = group_days::run_day_pass(db, memory);
  group_days::PassOutcome second;
  reread_probe_measured(&db, &memory, &second);
  (void)std::printf("%llu %llu %llu\n", static_cast<unsigned long long>(second.delivered),
                    static_cast<unsigned long long>(second.reread),
                    static_cast<unsigned long long>(second.accepted));
  const bool good = first.stop == group_days::PassStop::none &&
                    second.stop == group_days::PassStop::none && first.accepted > 0 &&
                    second.reread == first.accepted && second.accepted == 0;
  if (!good) (void)std::fputs("reread_probe: the passes did not both read every row\n", stderr);
  if (good && argc == 7 && db.tls_summary().empty()) {
    (void)std::fputs("reread_probe: the passes were not over TLS\n", stderr);
    return 1;
  }
  return good ? 0 : 1;
}
