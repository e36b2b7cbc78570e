// The held transaction and the pass reports behind late_rows.h.
#include "late_rows.h"

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

#include "cluster.h"
#include "db.h"
#include "waits.h"

namespace gdtest {
namespace {

using namespace std::chrono_literals;

// "1,234" at `at`, moving `at` past it; nullopt when no digit is there.
std::optional<std::uint64_t> grouped_at(const std::string& s, std::size_t& at) {
  // Commas count as grouping only after a first digit and their spacing is not checked: "1,234"
  // runs 1, 12, 123, 1234. A comma right behind the last digit is taken too, so the text after a
  // number must not begin with one.
  std::uint64_t n = 0;
  bool any = false;
  while (at < s.size() && ((s[at] >= '0' && s[at] <= '9') || (any && s[at] == ','))) {
    if (s[at] != ',') n = n * 10 + static_cast<std::uint64_t>(s[at] - '0');
    any = true;
    ++at;
  }
  return any ? std::optional(n) : std::nullopt;
}

// `at` moves only on a match, so a caller can try one wording after another from the same place.
// It must not be past the end of `s`, where compare throws.
bool skip(const std::string& s, std::size_t& at, const std::string& text) {
  if (s.compare(at, text.size(), text) != 0) return false;
  at += text.size();
  return true;
}

// Rows with `id` in `db`.meterdatahour, uncommitted ones too, on the
// server the admin statements go to.
int seen_dirty(const std::string& db, std::int64_t id) {
  // Both statements go in one call, since the isolation level holds for a single session. Output
  // that does not begin with a number reads as 0, the same as no row.
  return std::atoi(admin_sql("SET SESSION TRANSACTION ISOLATION LEVEL READ UNCOMMITTED; "
                             "SELECT COUNT(*) FROM " +
                             db + ".meterdatahour WHERE id = " + std::to_string(id))
                       .c_str());
}

}  // namespace

Row hourly_row(int k, std::int64_t hour, std::int64_t value) {
  // Pairs run through 50 second numbers before the first one rises: pair 0 is 1 and 1, pair 49 is
  // 1 and 50, pair 50 is 2 and 1.
  return Row{1 + k / 50, 1 + k % 50, kDay.year, kDay.month, kDay.day, hour, 3, value};
}

std::string insert_sql(const std::string& db, std::int64_t id, const Row& r) {
  // The values are all integers, so none needs quoting. The statement ends without a semicolon; a
  // caller feeding it to a client adds one.
  const auto t = [](std::int64_t v) { return std::to_string(v); };
  return "INSERT INTO " + db +
         ".meterdatahour (id, meter_id, value, parameter_id, year, month, day, hour, loginfo_id) "
         "VALUES (" +
         t(id) + "," + t(r.meter) + "," + t(r.value) + "," + t(r.param) + "," + t(r.year) + "," +
         t(r.month) + "," + t(r.day) + "," + t(r.hour) + "," + t(r.loginfo) + ")";
}

std::expected<HeldTransaction, std::string> HeldTransaction::insert(const std::string& socket,
                                                                    const std::string& db,
                                                                    std::int64_t id, const Row& r) {
  // A client that ended early must fail the test, not end it by SIGPIPE.
  (void)signal(SIGPIPE, SIG_IGN);
  // The "e" closes the pipe's write end in programs started later. One that inherited it would
  // keep the client from seeing end of input, and pclose would wait on.
  FILE* client = popen(("mariadb --no-defaults --default-character-set=utf8mb4 -uroot -N -B "
                        "--socket=" +
                        shell_quote(socket) + " >/dev/null")
                           .c_str(),
                       "we");
  if (client == nullptr) return std::unexpected("the mariadb client did not start");
  // Owned from here on, so each early return below ends the client and with it the open
  // transaction.
  HeldTransaction held(client);
  const std::string statements = "BEGIN;\n" + insert_sql(db, id, r) + ";\n";
  // Without the flush the statements could stay in this process's buffer, and the polling below
  // would find no row.
  if (std::fputs(statements.c_str(), client) < 0 || std::fflush(client) != 0) {
    return std::unexpected("the mariadb client took no statement");
  }
  // seen_dirty asks the server that admin statements go to, so this has to stand before the
  // polling.
  const AdminOn on(socket, "");
  // A successful flush shows that the pipe took the text, not that the server ran it; the row
  // itself is the proof.
  if (!eventually([&] { return seen_dirty(db, id) != 0; }, kLong, 50ms)) {
    return std::unexpected("the held transaction never wrote row " + std::to_string(id));
  }
  return held;
}

HeldTransaction::HeldTransaction(HeldTransaction&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)) {}

HeldTransaction::~HeldTransaction() {
  // pclose ends the client's input and waits for it to exit.
  if (client_ != nullptr) (void)pclose(client_);
}

bool HeldTransaction::commit() {
  if (client_ == nullptr) return false;
  const bool sent = std::fputs("COMMIT;\n", client_) >= 0 && std::fflush(client_) == 0;
  // The pipe is given up even when sending failed, so a second commit() returns false and the
  // destructor has nothing left to close.
  const int status = pclose(std::exchange(client_, nullptr));
  return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<PassReport> parse_report(const std::string& line) {
  PassReport r;
  r.line = line;
  std::size_t at = 0;
  if (!skip(line, at, "pass ")) return std::nullopt;
  const auto number = grouped_at(line, at);
  // 19 is the length of "2026-01-01 01:00:03". The characters are not checked, apart from the ": "
  // that must follow them.
  if (!number || !skip(line, at, " at ") || at + 19 > line.size()) return std::nullopt;
  r.number = *number;
  r.began = line.substr(at, 19);
  at += 19;
  if (!skip(line, at, ": ")) return std::nullopt;
  // A pass whose select failed counts nothing.
  const auto delivered = grouped_at(line, at);
  // The number and start time are still returned, with zero counts, so that until() can move past
  // such a pass.
  if (!delivered) return r;
  r.delivered = *delivered;
  if (!skip(line, at, " rows delivered") && !skip(line, at, " row delivered")) return std::nullopt;
  if (skip(line, at, " (")) {
    r.re_read = grouped_at(line, at);
    if (!r.re_read || !skip(line, at, " re-read)")) return std::nullopt;
  }
  if (!skip(line, at, ", ")) return std::nullopt;
  const auto copied = grouped_at(line, at);
  if (!copied || !skip(line, at, " copied")) return std::nullopt;
  r.copied = *copied;
  return r;
}

void PassReports::take(const std::string& datagram) {
  // Other notifications, such as READY=1, are passed over.
  if (!datagram.starts_with("STATUS=")) return;
  const std::string line = datagram.substr(7);
  auto r = parse_report(line);
  if (!r) {
    // The test fails but goes on; the report is not stored, so last() stays where it was.
    ADD_FAILURE() << "a pass report not understood: " << line;
    return;
  }
  all_.push_back(std::move(*r));
}

bool PassReports::until(Service& s, std::uint64_t n) {
  // last() is 0 before the first report, so waiting for pass 0 returns at once.
  while (last() < n) {
    const auto d = manager_.next(s);
    if (!d) return false;
    take(*d);
  }
  return true;
}

bool PassReports::until_began(Service& s, const std::string& local_time) {
  // Comparing as text works because the format has fixed width and runs from year down to second.
  while (all_.empty() || all_.back().began < local_time) {
    const auto d = manager_.next(s);
    if (!d) return false;
    take(*d);
  }
  return true;
}

void PassReports::collect() {
  for (const std::string& d : manager_.drain()) take(d);
}

void ClusterTable::expect_members_agree(std::size_t members,
                                        const std::function<std::string(std::size_t)>& read_on,
                                        const char* when) {
  std::optional<Table> first;
  for (std::size_t i = 0; i < members; ++i) {
    const std::string address = read_on(i);
    SCOPED_TRACE(std::string(when) + ", member " + address);
    ASSERT_FALSE(address.empty()) << "the member did not apply the others' transactions";
    const Table t = read_table();
    check_table(t);
    const int stale = stale_day_rows();
    EXPECT_EQ(stale, 0);
    std::cout << "[" << label_ << "] " << when << ": stale day rows on " << address << ": " << stale
              << "\n";
    if (!first) {
      first = t;
    } else {
      EXPECT_TRUE(t == *first) << "the members hold different rows";
    }
  }
}

void ClusterTable::commit_late_across(Service& s, PassReports& reports, int pairs,
                                      const WritingMember (&writers)[2],
                                      const WritingMember& holder, const CountOn& count_on) {
  ASSERT_TRUE(freeze_between_passes(s));
  reports.collect();
  const std::int64_t held_id = next_id_;
  const Row held_row = hourly_row(0, 2, 70000);
  auto held = HeldTransaction::insert(holder.socket, db_, held_id, held_row);
  ASSERT_TRUE(held.has_value()) << held.error();
  std::string batch[2];
  for (int k = 1; k < pairs; ++k) {
    const Row r = hourly_row(k, 2, 80000 + k);
    expected_[held_id + k] = r;
    batch[k % 2] += insert_sql(db_, held_id + k, r) + ";\n";
  }
  next_id_ += pairs;
  const auto client = [&](const WritingMember& m, const std::string& sql) {
    return "mariadb --no-defaults --default-character-set=utf8mb4 -uroot --socket=" +
           shell_quote(m.socket) + " -e " + shell_quote(sql);
  };
  const auto writing = std::chrono::steady_clock::now();
  const auto [rc, out] =
      run_shell("{ " + client(writers[0], batch[0]) + " & a=$!; " + client(writers[1], batch[1]) +
                " & b=$!; wait $a; ra=$?; wait $b; echo \"writers: $ra $?\"; } 2>&1");
  ASSERT_TRUE(rc == 0 && out.ends_with("writers: 0 0\n")) << out;
  ASSERT_EQ(count_on(writers[1], "hour = 2 AND loginfo_id = 3"), pairs - 1);
  const std::chrono::duration<double> wrote = std::chrono::steady_clock::now() - writing;
  std::cout << "[" << label_ << "] the two writers took " << wrote.count() << " s\n";
  s.signal(SIGCONT);
  const std::uint64_t copied_in = reports.last() + 1;
  ASSERT_TRUE(reports.until(s, copied_in)) << seen(s);
  ASSERT_EQ(stale_day_rows(), 0) << "the writers' rows were not copied by the pass after them";

  ASSERT_TRUE(reports.until(s, copied_in + 2)) << seen(s);
  ASSERT_TRUE(freeze_between_passes(s));
  reports.collect();
  ASSERT_EQ(reports.last(), copied_in + 2) << "a pass ran before the commit";
  ASSERT_TRUE(held->commit());
  expected_[held_id] = held_row;
  ASSERT_EQ(count_on(holder, "id = " + std::to_string(held_id)), 1);
  s.signal(SIGCONT);
  ASSERT_TRUE(reports.until(s, copied_in + 3)) << seen(s);
  ASSERT_TRUE(wait_asleep(s));
  std::cout << "[" << label_ << "] held open on " << holder.address << ", " << pairs - 1
            << " rows written at once on " << writers[0].address << " and " << writers[1].address
            << "; committed two passes late:\n";
  for (const PassReport& r : reports.all()) std::cout << "    " << r.line << "\n";
}

}  // namespace gdtest
