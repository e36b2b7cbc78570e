// The service's signal dispositions and the little state that the SIGQUIT
// dump reports.
#pragma once

#include <string_view>

namespace group_days {

enum class Phase : int { starting = 0, passing = 1, sleeping = 2 };

// Blocks SIGPIPE and unblocks every other signal, and sets the
// dispositions: SIGHUP and SIGINT default unless inherited as ignored,
// SIGTERM and SIGPIPE default always, SIGUSR1 and SIGUSR2 ignored, SIGQUIT a
// dump to standard error and exit status 2. SIGPIPE stays blocked for the
// life of the process so that a mark costs one write; the writes that must
// die by it go through write_or_die().
void set_up_signals();

// Writes all of `text` to `fd`, unbuffered. A reader that has gone ends the
// process by SIGPIPE, blocked or not.
void write_or_die(int fd, std::string_view text);

// What the main loop is doing, for the dump. Safe to read from a handler.
void note_phase(Phase phase);
// One more pass finished.
void note_pass_done();
// The last pass's account (pass_status), for the dump; long ones are cut.
void note_last_pass(std::string_view summary);

}  // namespace group_days
