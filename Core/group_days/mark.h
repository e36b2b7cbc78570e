// The progress mark: one '.' per delivered row, straight to standard error.
#pragma once

namespace group_days {

// Writes one '.' to `fd` with a single unbuffered write whose outcome is not
// looked at. A reader that has gone loses the mark and nothing more: the
// SIGPIPE this write raises is absorbed, while SIGPIPE keeps its default
// effect for every other write of the process.
void write_mark_to(int fd);

// write_mark_to(2).
void write_mark();

}  // namespace group_days
