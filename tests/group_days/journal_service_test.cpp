// Failed passes in the journal, seen from journald's end: the real binary
// under the fast clock of service_faults.h (passes 300 s apart on its clock,
// 3 s in real time), its standard error named by JOURNAL_STREAM as systemd
// names it, and a datagram socket of the test's own bound over the journal's
// directory in the service's mount namespace. Each pass's status, which the
// service sends after its entry, says when the pass ran and what it did.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db.h"
#include "journal_fields.h"
#include "notify_listener.h"
#include "service.h"
#include "service_faults.h"

namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

const char* const kUser = "gd_journal";
const char* const kPassword = "Journal-pw:7e1";
// How far the hour may seem to be off, in seconds of the fast clock: the
// status gives the second a pass began, the service reads its clock at the
// pass's end.
constexpr long kSlack = 60;

class JournalEntries : public gdtest::ServiceTable {
 protected:
  JournalEntries() : ServiceTable("journal", kUser, kPassword) {}

  // The service's options with the listeners as its manager and journald;
  // the stream says whether its stderr is the journal.
  gdtest::ServiceOptions listened(const gdtest::NotifyListener& manager,
                                  const gdtest::NotifyListener& journal,
                                  gdtest::JournalStream stream) {
    gdtest::ServiceOptions o = options(gdtest::test_db().port);
    o.env.push_back("NOTIFY_SOCKET=" + manager.path());
    o.journal_stream = stream;
    o.journal_dir = journal.dir();
    return o;
  }
};

struct PassSeen {
  long number = 0;
  long at = 0;  // seconds since midnight, on the fast clock
};
// "STATUS=pass N at 2026-01-01 HH:MM:SS: ..."
std::optional<PassSeen> pass_seen(const std::string& status) {
  long number = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (std::sscanf(status.c_str(), "STATUS=pass %ld at %d-%d-%d %d:%d:%d", &number, &y, &mo, &d, &h,
                  &mi, &sec) != 7) {
    return std::nullopt;
  }
  return PassSeen{number, h * 3600L + mi * 60L + sec};
}

struct Undo {
  std::string sql;
  ~Undo() { gdtest::admin_sql(sql); }
};

TEST_F(JournalEntries, WarningThenErrHourlyThenNoticeWithTheCount) {
  make_table(3);
  const std::string grant = std::string(" ON ") + db_ + ".meterdatahour ";
  const std::string user = std::string("'") + kUser + "'@'%'";
  struct Case {
    const char* name;
    std::string break_sql;
    std::string fix_sql;
    const char* reason;        // in the status line of each failed pass
    const char* server_error;  // GROUP_DAYS_SERVER_ERROR
    gdtest::JournalStream stream;
    int repeats;  // hourly err entries to see before the fix
  };
  const Case cases[] = {
      {"a refused login, two hours long", "ALTER USER " + user + " IDENTIFIED BY 'other'",
       "ALTER USER " + user + " IDENTIFIED BY '" + kPassword + "'",
       "the select failed: Access denied for user", "1045", gdtest::JournalStream::stderr_pipe, 2},
      {"a refused select", "REVOKE SELECT" + grant + "FROM " + user,
       "GRANT SELECT" + grant + "TO " + user, "the select failed: SELECT command denied", "1142",
       gdtest::JournalStream::stderr_pipe, 0},
      // The service's account has no right to write through read_only.
      {"a read-only server", "SET GLOBAL read_only = ON", "SET GLOBAL read_only = OFF",
       "0 copied, 1 update failed; stopped at a read-only server, to be copied again: ", "1290",
       gdtest::JournalStream::stderr_pipe, 0},
      // Refused one by one, and every one.
      {"a revoked update grant", "REVOKE UPDATE" + grant + "FROM " + user,
       "GRANT UPDATE" + grant + "TO " + user,
       "0 copied, 4 updates failed; every update failed: UPDATE command denied", "1142",
       gdtest::JournalStream::stderr_pipe, 0},
      {"JOURNAL_STREAM naming standard output", "REVOKE SELECT" + grant + "FROM " + user,
       "GRANT SELECT" + grant + "TO " + user, "the select failed: SELECT command denied", "1142",
       gdtest::JournalStream::stdout_pipe, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool journal_on = c.stream == gdtest::JournalStream::stderr_pipe;
    gdtest::admin_sql(c.break_sql);
    // Undone whatever happens below: read_only would outlast the case.
    const Undo undo{c.fix_sql};
    gdtest::NotifyListener manager;
    gdtest::NotifyListener journal("socket");
    ASSERT_FALSE(manager.path().empty());
    ASSERT_FALSE(journal.path().empty());
    const gdtest::ServiceOptions o = listened(manager, journal, c.stream);
    auto s = gdtest::Service::start(o);
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_EQ(manager.next(*s), "READY=1");

    std::uint64_t failed = 0;  // in a row, from the first pass
    long last_err = 0;
    int repeats = 0;
    bool fixed = false;
    int passes_after_fix = 0;
    for (long pass = 1; passes_after_fix < 2; ++pass) {
      const std::string status = manager.next(*s).value_or("(no status)");
      const std::optional<PassSeen> seen = pass_seen(status);
      ASSERT_TRUE(seen.has_value()) << status;
      ASSERT_EQ(seen->number, pass) << status;
      const std::string line = status.substr(7);
      std::vector<Fields> got;
      for (const std::string& d : journal.drain()) {
        got.push_back(gdtest::journal_fields(d).value_or(Fields{{"unreadable", d}}));
      }
      SCOPED_TRACE(line);

      std::vector<Fields> want;
      const auto entry = [&](const char* priority, const std::string& message, bool with_error) {
        Fields f{{"PRIORITY", priority},
                 {"SYSLOG_IDENTIFIER", "group_days"},
                 {"MESSAGE", message},
                 {"GROUP_DAYS_FAILED_PASSES", std::to_string(failed)}};
        if (with_error) f["GROUP_DAYS_SERVER_ERROR"] = c.server_error;
        return f;
      };
      const auto err = [&] {
        want.push_back(entry(
            "3", std::to_string(failed) + " passes failed in a row, the last: " + line, true));
        last_err = seen->at;
      };
      if (!fixed) {
        EXPECT_NE(line.find(c.reason), std::string::npos);
        ++failed;
        if (failed == 1) want.push_back(entry("4", line, true));
        if (failed == 3) err();
        if (failed > 3) {
          const long since = seen->at - last_err;
          // Near the hour either is right; past it by more, the err is due.
          if (since >= 3600 + kSlack || (since >= 3600 - kSlack && !got.empty())) {
            err();
            ++repeats;
          }
        }
      } else {
        EXPECT_EQ(line.find("failed:"), std::string::npos) << "the fix did not take";
        if (passes_after_fix == 0) {
          want.push_back(entry(
              "5", "passes succeed again after " + std::to_string(failed) + " failed: " + line,
              false));
        }
        ++passes_after_fix;
      }
      if (!journal_on) want.clear();
      EXPECT_EQ(got, want);
      if (!fixed && failed >= 3 && repeats >= c.repeats) {
        // While the service sleeps: its next pass finds the fault gone.
        gdtest::admin_sql(c.fix_sql);
        fixed = true;
      }
    }
    if (journal_on) {
      EXPECT_EQ(repeats, c.repeats);
    }

    s->signal(SIGTERM);
    const gdtest::ServiceResult r = s->finish(10s);
    EXPECT_EQ(r.signal, SIGTERM);
    // Standard error as without the journal: marks, and the client's lines.
    for (const gdtest::Piece& p : gdtest::pieces(r.err)) {
      if (!p.line) {
        EXPECT_EQ(p.text.find_first_not_of('.'), std::string::npos) << p.text;
      }
    }
  }
}

// One update refused among those the server took: the pass has not failed,
// and sends no entry; its status line counts the refusal.
TEST_F(JournalEntries, OneRefusedUpdateAmongOthersIsNoFailedPass) {
  make_table(3);
  gdtest::admin_sql("DELIMITER //\nCREATE TRIGGER " + db_ + ".refuse BEFORE UPDATE ON " + db_ +
                    ".meterdatahour FOR EACH ROW BEGIN IF NEW.meter_id = 1 AND "
                    "NEW.parameter_id = 2 THEN SIGNAL SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, "
                    "MESSAGE_TEXT = 'Lock wait timeout exceeded'; END IF; END //");
  gdtest::NotifyListener manager;
  gdtest::NotifyListener journal("socket");
  ASSERT_FALSE(manager.path().empty());
  ASSERT_FALSE(journal.path().empty());
  const gdtest::ServiceOptions o = listened(manager, journal, gdtest::JournalStream::stderr_pipe);
  auto s = gdtest::Service::start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(manager.next(*s), "READY=1");
  const std::string status = manager.next(*s).value_or("(no status)");
  EXPECT_NE(status.find(", 3 copied, 1 update failed (last: Lock wait timeout exceeded [1205]);"),
            std::string::npos)
      << status;
  // The entry of a pass goes out before its status.
  EXPECT_EQ(journal.drain(), std::vector<std::string>{});
  s->signal(SIGTERM);
  EXPECT_EQ(s->finish(10s).signal, SIGTERM);
}

}  // namespace
