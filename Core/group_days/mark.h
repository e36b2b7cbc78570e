// The progress mark: one '.' per delivered row, straight to standard error.
#pragma once

namespace group_days {

// Writes one '.' to `fd` with a single unbuffered write whose outcome is not
// looked at. Relies on SIGPIPE being blocked (set_up_signals), so a reader
// that has gone loses the mark and nothing more; the SIGPIPE that write left
// pending is cleared again.
void write_mark_to(int fd);

// write_mark_to(2).
void write_mark();

}  // namespace group_days
