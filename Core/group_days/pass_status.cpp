// The pass's account in words.
#include "pass_status.h"

#include <cstdio>
#include <string_view>

#include "mysql_client.h"

namespace group_days {
std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in front of a digit when the digits from it to the end are a multiple of three:
    // 1234567 gets one at i = 1 (six left) and at i = 4 (three left). Without i > 0, 123456 would
    // begin with a comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

namespace {

// Only exactly 1 takes the singular, so 0 gives "0 rows".
std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

std::string clock_text(const std::tm& t, bool with_date) {
  char buf[32];
  // std::tm counts years from 1900 and months from 0: tm_year 126 and tm_mon 11 print as 2026-12.
  const int n =
      with_date ? std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec)
                : std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
  // A negative n is snprintf's failure and gives an empty text instead of a huge length.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// "the select failed", naming its date when the pass selected two.
std::string select_failed(const PassOutcome& o, const mysql::Error& error) {
  if (!o.two_dates) return "the select failed: " + mysql::one_line(error);
  char date[64];
  // Three 64-bit numbers of at most 20 characters each, two hyphens and the NUL come to 63, so no
  // value is cut.
  const int n = std::snprintf(
      date, sizeof date, "%04lld-%02lld-%02lld", static_cast<long long>(o.stop_date.year),
      static_cast<long long>(o.stop_date.month), static_cast<long long>(o.stop_date.day));
  return "the select of " + std::string(date, n > 0 ? static_cast<std::size_t>(n) : 0) +
         " failed: " + mysql::one_line(error);
}

}  // namespace

std::string pass_status(std::uint64_t number, const std::tm& began, const PassOutcome& outcome,
                        const std::tm& next) {
  std::string line = "pass " + grouped(number) + " at " + clock_text(began, true) + ": ";
  if (outcome.stop == PassStop::select_failed && outcome.delivered == 0 && outcome.error) {
    line += select_failed(outcome, *outcome.error);
  } else {
    line += counted(outcome.delivered, "row", "rows") + " delivered";
    if (outcome.reread > 0) line += " (" + grouped(outcome.reread) + " re-read)";
    line += ", " + grouped(outcome.accepted - outcome.updates_failed) + " copied, " +
            counted(outcome.updates_failed, "update", "updates") + " failed";
    if (outcome.error) {
      switch (outcome.stop) {
        case PassStop::none:
          line += outcome.every_update_failed()
                      ? "; every update failed: " + mysql::one_line(*outcome.error)
                      : " (last: " + mysql::one_line(*outcome.error) + ")";
          break;
        case PassStop::select_failed:
          line += "; " + select_failed(outcome, *outcome.error);
          break;
        case PassStop::rows_broke_off:
        case PassStop::server_gone:
          line += "; stopped, to be copied again: " + mysql::one_line(*outcome.error);
          break;
        case PassStop::read_only:
          line += "; stopped at a read-only server, to be copied again: " +
                  mysql::one_line(*outcome.error);
          break;
      }
    }
  }
  line += "; next pass at " + clock_text(next, false);
  return line;
}

}  // namespace group_days
