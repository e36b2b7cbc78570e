// The service's outputs and the one rule they share: SIGPIPE stays blocked,
// so that a progress mark costs one write and a reader that has gone loses
// it and nothing more, while a line that must reach its reader (the
// client's, the start-up error) ends the process by SIGPIPE instead.
#pragma once

#include <string_view>

namespace group_days::output {

// Blocks SIGPIPE for the life of the process and leaves its disposition at
// the default; every other signal is unblocked.
void set_up();

// One '.' to `fd` with a single unbuffered write whose outcome is not looked
// at; the SIGPIPE a dead pipe leaves pending is cleared again.
void write_mark_to(int fd);
// write_mark_to(2).
void write_mark();

// All of `text` to `fd`, unbuffered. A reader that has gone ends the
// process by SIGPIPE, blocked or not.
void write_or_die(int fd, std::string_view text);

// One line of the client on standard error, with a single write: written
// whole or lost, and like write_or_die on a reader that has gone.
void client_line(std::string_view line);

}  // namespace group_days::output
