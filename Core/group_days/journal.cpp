// journald's native protocol, spoken directly as the notification is: a
// datagram of fields to its socket, sent only when a run of failed passes
// starts, grows to three, goes on for another hour, or ends.
#include "journal.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mysql_client.h"
#include "pass_status.h"

namespace group_days {
namespace {

constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// A decimal number that is the whole of `s`.
std::optional<std::uint64_t> whole_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (c < '0' || c > '9' || v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// "DEV:INO" in decimal, as systemd writes JOURNAL_STREAM.
bool names_stderr(std::string_view stream) {
  const std::size_t colon = stream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto dev = whole_decimal(stream.substr(0, colon));
  const auto ino = whole_decimal(stream.substr(colon + 1));
  struct stat st{};
  return dev && ino && fstat(2, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == *dev &&
         static_cast<std::uint64_t>(st.st_ino) == *ino;
}

void put_field(std::string& out, const JournalField& f) {
  out += f.name;
  if (f.value.find('\n') == std::string_view::npos) {
    out += '=';
    out += f.value;
    out += '\n';
    return;
  }
  out += '\n';
  std::uint64_t n = f.value.size();
  for (int i = 0; i < 8; ++i, n >>= 8) out += static_cast<char>(n & 0xFFU);
  out += f.value;
  out += '\n';
}

std::string_view priority_of(Alarm a) {
  switch (a) {
    case Alarm::err:
      return "3";
    case Alarm::warning:
      return "4";
    case Alarm::notice:
      return "5";
    case Alarm::none:
      break;
  }
  return {};
}

}  // namespace

bool pass_failed(const PassOutcome& outcome) {
  return outcome.stop != PassStop::none || outcome.every_update_failed();
}

FailureWatch::Decision FailureWatch::after_pass(bool failed, const Now& now) {
  if (!failed) {
    const std::uint64_t ended = in_a_row_;
    in_a_row_ = 0;
    return {ended > 0 ? Alarm::notice : Alarm::none, ended};
  }
  ++in_a_row_;
  if (in_a_row_ == 1) return {Alarm::warning, in_a_row_};
  if (in_a_row_ < kFailuresForErr) return {Alarm::none, in_a_row_};
  const auto t = now();
  if (in_a_row_ == kFailuresForErr || t - last_err_ >= kErrRepeat) {
    last_err_ = t;
    return {Alarm::err, in_a_row_};
  }
  return {Alarm::none, in_a_row_};
}

std::string journal_datagram(std::span<const JournalField> fields) {
  std::string out;
  for (const JournalField& f : fields) put_field(out, f);
  return out;
}

std::optional<std::string> alarm_entry(const FailureWatch::Decision& decision,
                                       const PassOutcome& outcome, std::string_view status) {
  if (decision.alarm == Alarm::none) return std::nullopt;
  std::string text;
  if (decision.alarm == Alarm::err) {
    text = grouped(decision.failed) + " passes failed in a row, the last: ";
  } else if (decision.alarm == Alarm::notice) {
    text = "passes succeed again after " + grouped(decision.failed) + " failed: ";
  }
  text += status;
  std::string message;
  message.resize_and_overwrite(
      std::min(text.size(), kJournalMessageLimit),
      [&](char* p, std::size_t n) { return mysql::one_line_into({p, n}, text); });
  const std::string failed = std::to_string(decision.failed);
  std::string server_error;
  if (decision.alarm != Alarm::notice && outcome.error &&
      outcome.error->kind == mysql::ErrorKind::server) {
    server_error = std::to_string(outcome.error->server_code);
  }
  const JournalField fields[] = {
      {"PRIORITY", priority_of(decision.alarm)},
      {"SYSLOG_IDENTIFIER", "group_days"},
      {"MESSAGE", message},
      {"GROUP_DAYS_FAILED_PASSES", failed},
      {"GROUP_DAYS_SERVER_ERROR", server_error},
  };
  return journal_datagram(std::span(fields).first(server_error.empty() ? 4 : 5));
}

Journal Journal::from_environment() {
  Journal j;
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr || !names_stderr(stream)) return j;
  j.sender_ = DatagramSender::to(kJournalSocket, DatagramSender::Wait::no);
  return j;
}

void Journal::send(std::string_view datagram) const {
  // Dropped without a word when journald is busy (EAGAIN) or gone: standard
  // error is the journal here, so a line about it would go where the entry
  // could not, and would change the output that operators already read;
  // the status line still tells the same.
  sender_.send(datagram);
}

void PassAlarm::after_pass(const PassOutcome& outcome, std::string_view status) {
  if (!journal_.active()) return;
  const FailureWatch::Decision d =
      watch_.after_pass(pass_failed(outcome), [] { return std::chrono::steady_clock::now(); });
  if (const auto entry = alarm_entry(d, outcome, status)) journal_.send(*entry);
}

}  // namespace group_days
