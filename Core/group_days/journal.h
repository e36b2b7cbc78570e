// Entries for the journal when passes fail and when they succeed again, sent
// over journald's native datagram socket; nothing at all unless standard
// error is the journal. Standard error itself is left as it is.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "datagram.h"
#include "day_pass.h"

namespace group_days {

// What a pass's outcome asks of the journal, by syslog priority.
enum class Alarm : std::uint8_t {
  none,
  warning,  // 4: a pass failed after one that did not
  err,      // 3: the third failed pass in a row, then one an hour while they go on
  notice,   // 5: the first pass that succeeds after failed ones
};

// The failed passes to count before `err`, and how often it is repeated.
inline constexpr std::uint64_t kFailuresForErr = 3;
inline constexpr std::chrono::hours kErrRepeat{1};

// A pass failed when it stopped short of the end of its selects (a select
// refused or without a server, rows broken off, the server gone or
// read-only during the updates), or when it sent updates and every one
// failed. Some updates refused in good order are not a failed pass: their
// rows are selected again, and they show in the status line.
bool pass_failed(const PassOutcome& outcome);

// Counts failed passes in a row and decides each pass's Alarm. Reads the
// clock only on the third failed pass in a row and later, so that passes
// that succeed cost nothing.
class FailureWatch {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  struct Decision {
    Alarm alarm = Alarm::none;
    // The failed passes in a row: with this one when it failed, those
    // before it for `notice`.
    std::uint64_t failed = 0;
  };
  Decision after_pass(bool failed, const Now& now);

 private:
  std::uint64_t in_a_row_ = 0;
  std::chrono::steady_clock::time_point last_err_;
};

// One field of an entry: an upper-case name and its value.
struct JournalField {
  std::string_view name;
  std::string_view value;
};

// The datagram of the native protocol: "NAME=value\n" each, or for a value
// that holds a line feed the name, a line feed, the value's length as a
// little-endian 64-bit number, the value and a line feed.
std::string journal_datagram(std::span<const JournalField> fields);

// Bound on an entry's MESSAGE, in bytes; a longer one is cut as any
// operator's line is.
inline constexpr std::size_t kJournalMessageLimit = 2048;

// The entry for `decision` after the pass with `outcome` and status line
// `status`, or nothing for Alarm::none. Fields: PRIORITY,
// SYSLOG_IDENTIFIER=group_days, MESSAGE (the status line, with the count
// before it for err and notice, by the one rule of operator's lines),
// GROUP_DAYS_FAILED_PASSES and, on a failed pass whose error the server
// sent, GROUP_DAYS_SERVER_ERROR with its number.
std::optional<std::string> alarm_entry(const FailureWatch::Decision& decision,
                                       const PassOutcome& outcome, std::string_view status);

// Where entries go: journald's socket, once standard error is known to be
// the journal.
class Journal {
 public:
  // Active when JOURNAL_STREAM holds the device and inode of standard error
  // (systemd.exec(5)); then, and only then, one socket is made.
  static Journal from_environment();

  bool active() const { return sender_.active(); }
  // One datagram, never waited for; see journal.cpp for why a failure is
  // dropped without a word.
  void send(std::string_view datagram) const;

 private:
  DatagramSender sender_;
};

// The journal and the watch together, for the main loop.
class PassAlarm {
 public:
  explicit PassAlarm(Journal journal) : journal_(std::move(journal)) {}
  // After each pass; does nothing at all when the journal is not active.
  void after_pass(const PassOutcome& outcome, std::string_view status);

 private:
  Journal journal_;
  FailureWatch watch_;
};

}  // namespace group_days
