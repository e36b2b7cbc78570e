// The real group_days binary with rows that become visible after rows of
// higher id were copied: writers whose commits come out of id order, and a
// date's hour-24 rows, which exist only after midnight. No fault is
// involved; the day rows must still end right. Each pair has one hourly row
// per hour and no later hour arrives, so no later copy hides a lost one;
// a day row is stale when it differs from its pair's highest-hour row.
//
// The service runs under the fast clock of service_faults.h and reports
// each pass to the test as its service manager, so that the test places
// each commit between two given passes. The server's general query log
// counts the service's updates.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <expected>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "db.h"
#include "late_rows.h"
#include "meter_db.h"
#include "service.h"
#include "service_faults.h"

namespace {

using namespace gdtest;

// Distinctive, so that any trace of it in the output is found.
const char* const kPassword = "Late4r-Pw/k8Vd:unshown";
const char* const kUser = "gd_late";

constexpr int kPairs = 100;

class LateRows : public ServiceTable {
 protected:
  LateRows() : ServiceTable("late", kUser, kPassword) {}

  // The service under the fast clock, its clock starting as `faketime`
  // says, reporting its passes to reports_.
  std::expected<Service, std::string> start(const std::string& faketime = kFakeTime) {
    ServiceOptions o = options(test_db().port);
    for (std::string& e : o.env) {
      if (e.starts_with("FAKETIME=")) e = faketime;
    }
    o.env.push_back("NOTIFY_SOCKET=" + reports_.socket_path());
    return Service::start(o);
  }

  // Stops the service between two passes, with the reports of the passes
  // before it taken in.
  bool freeze(Service& s) {
    if (!freeze_between_passes(s)) return false;
    reports_.collect();
    return true;
  }

  // Hourly rows of `hour` for every pair, ids rising in the select's order,
  // `value_base` + k for pair k.
  std::vector<std::pair<std::int64_t, Row>> every_pair(int pairs, std::int64_t hour,
                                                       std::int64_t value_base) {
    std::vector<std::pair<std::int64_t, Row>> rows;
    rows.reserve(static_cast<std::size_t>(pairs));
    for (int k = 0; k < pairs; ++k)
      rows.push_back({next_id_++, hourly_row(k, hour, value_base + k)});
    return rows;
  }

  PassReports reports_;
};

// --- writers that commit out of id order --------------------------------

// Writer A inserts hour 2 of pair 0 and holds its transaction open; writer
// B inserts rows of higher id and commits them, and the next pass copies
// them. A commits `passes_late` passes after that pass.
struct LateCommit {
  const char* name;
  int passes_late;
  // B's rows hold pair 0's hour 3 too, so A's row is an older hour of a
  // pair whose newer hour was already copied.
  bool newer_hour_copied;
};

const LateCommit kLateCommits[] = {
    {"one_pass_late", 1, false},
    {"two_passes_late", 2, false},
    {"older_hour_after_the_newer", 1, true},
};

// Named in ctest's list by their names, not their bytes.
void PrintTo(const LateCommit& c, std::ostream* os) { *os << c.name; }

class OutOfIdOrder : public LateRows, public ::testing::WithParamInterface<LateCommit> {};

TEST_P(OutOfIdOrder, NoDayRowStale) {
  const LateCommit& c = GetParam();
  make_table(kPairs);
  auto s = start();
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports_.until(*s, 1)) << s->err();
  ASSERT_EQ(untouched_day_rows(), 0);

  ASSERT_TRUE(freeze(*s));
  const std::int64_t held_id = next_id_++;
  const Row held_row = hourly_row(0, 2, 70000);
  auto held = HeldTransaction::insert(test_db().socket, db_, held_id, held_row);
  ASSERT_TRUE(held.has_value()) << held.error();
  std::vector<std::pair<std::int64_t, Row>> later;
  if (c.newer_hour_copied) later.push_back({next_id_++, hourly_row(0, 3, 80000)});
  for (int k = 1; k < kPairs; ++k) later.push_back({next_id_++, hourly_row(k, 2, 80000 + k)});
  insert(later);
  s->signal(SIGCONT);
  const std::uint64_t copied_in = reports_.last() + 1;
  ASSERT_TRUE(reports_.until(*s, copied_in)) << s->err();
  EXPECT_EQ(reports_.all().back().copied, later.size()) << reports_.all().back().line;
  // A's row is not visible yet: pair 0 ends at its hour 1 (or 3) as copied.
  ASSERT_EQ(stale_day_rows(), 0) << "B's rows were not copied by the pass after their commit";

  ASSERT_TRUE(reports_.until(*s, copied_in + c.passes_late)) << s->err();
  ASSERT_TRUE(freeze(*s));
  ASSERT_EQ(reports_.last(), copied_in + c.passes_late) << "a pass ran before the commit";
  ASSERT_TRUE(held->commit());
  expected_[held_id] = held_row;
  s->signal(SIGCONT);
  // The look-back reaches back three passes: the third pass after the one
  // that copied B's rows is the last that may deliver A's row.
  ASSERT_TRUE(reports_.until(*s, copied_in + 3)) << s->err();
  const int stale = stale_day_rows();
  EXPECT_EQ(stale, 0) << "pair 0's day rows: "
                      << day_values(db_, "1", "1", "year=2026 and month=1 and day=1");
  std::cout << "[late] " << c.name << ": A committed " << c.passes_late
            << " passes after B's rows were copied; stale day rows after pass " << copied_in + 3
            << ": " << stale << "\n";
  for (const PassReport& r : reports_.all()) std::cout << "    " << r.line << "\n";
  finish(*s, c.name);
}

INSTANTIATE_TEST_SUITE_P(Writers, OutOfIdOrder, ::testing::ValuesIn(kLateCommits),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the hour that ends at midnight ---------------------------------------

// The hour-24 rows of 2026-01-01 for every pair, inserted after the first
// pass that began at `insert_after`.
struct AfterMidnight {
  const char* name;
  const char* faketime;
  const char* insert_after;
  bool reaches;  // the rows reach the day rows of 2026-01-01
};

const AfterMidnight kAfterMidnight[] = {
    // The service runs since before midnight.
    {"minutes_after_midnight", "FAKETIME=@2026-01-01 23:50:00 x100", "2026-01-02 00:00:00", true},
    // The service starts in the first hour of 2026-01-02, so its first
    // passes select 2026-01-01 from watermark 0; from 01:00 on that date is
    // no longer selected: the documented bound.
    {"an_hour_after_midnight", "FAKETIME=@2026-01-02 00:50:00 x100", "2026-01-02 01:00:00", false},
};

void PrintTo(const AfterMidnight& c, std::ostream* os) { *os << c.name; }

class Hour24 : public LateRows, public ::testing::WithParamInterface<AfterMidnight> {};

TEST_P(Hour24, ReachesItsDayRows) {
  const AfterMidnight& c = GetParam();
  make_table(kPairs);
  auto s = start(c.faketime);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports_.until(*s, 1)) << s->err();
  EXPECT_EQ(untouched_day_rows(), 0) << "the first pass did not copy 2026-01-01's rows";
  ASSERT_TRUE(reports_.until_began(*s, c.insert_after)) << s->err();
  ASSERT_TRUE(freeze(*s));
  const PassReport inserted_after = reports_.all().back();
  insert(every_pair(kPairs, 24, 90000));
  s->signal(SIGCONT);
  ASSERT_TRUE(reports_.until(*s, inserted_after.number + 3)) << s->err();
  const int stale = stale_day_rows();
  // Two day rows a pair, one per source.
  EXPECT_EQ(stale, c.reaches ? 0 : 2 * kPairs);
  std::cout << "[late] " << c.name << ": hour-24 rows of " << kPairs
            << " pairs inserted after the pass at " << inserted_after.began
            << "; stale day rows three passes later: " << stale << "\n";
  for (const PassReport& r : reports_.all()) std::cout << "    " << r.line << "\n";
  finish(*s, c.name);
}

INSTANTIATE_TEST_SUITE_P(Midnight, Hour24, ::testing::ValuesIn(kAfterMidnight),
                         [](const auto& info) { return std::string(info.param.name); });

// --- one writer, in id order ------------------------------------------------

constexpr int kWriterPairs = 500;
constexpr int kWriterPasses = 4;

// The general log's line for the update that copies `r`: the server drops
// the update's final blank.
std::string logged_update(const Row& r) {
  const auto t = [](std::int64_t v) { return std::to_string(v); };
  return "Query\tupdate meterdatahour set value = " + t(r.value) +
         " where meter_id = " + t(r.meter) + " and parameter_id = " + t(r.param) +
         " and year=" + t(r.year) + " and month=" + t(r.month) + " and day=" + t(r.day) +
         " and hour=0\n";
}

// A writer that adds an hour of every pair before each pass, in id order;
// then passes with nothing new. The look-back re-reads rows already copied
// and must send no update for them.
TEST_F(LateRows, OneWriterInIdOrderOneUpdatePerAcceptedRow) {
  make_table(kWriterPairs);
  const std::size_t log_from = gdtest::general_log().size();
  auto s = start();
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports_.until(*s, 1)) << s->err();
  for (std::int64_t hour = 2; hour < 2 + kWriterPasses; ++hour) {
    ASSERT_TRUE(freeze(*s));
    insert(every_pair(kWriterPairs, hour, 100000 * hour));
    s->signal(SIGCONT);
    ASSERT_TRUE(reports_.until(*s, reports_.last() + 1)) << s->err();
    EXPECT_EQ(reports_.all().back().copied, static_cast<std::uint64_t>(kWriterPairs))
        << reports_.all().back().line;
  }
  ASSERT_TRUE(reports_.until(*s, reports_.last() + 3)) << s->err();
  ASSERT_TRUE(freeze(*s));
  EXPECT_EQ(stale_day_rows(), 0);

  const std::string log = gdtest::general_log_on(db_, log_from);
  std::size_t accepted = 0;
  std::size_t once = 0;
  for (const auto& [id, r] : expected_) {
    if (r.hour == 0 || r.loginfo != 3 || r.year != kDay.year || r.month != kDay.month ||
        r.day != kDay.day) {
      continue;
    }
    ++accepted;
    const std::size_t sent = count_of(log, logged_update(r));
    EXPECT_EQ(sent, 1U) << "updates for row " << id;
    if (sent == 1) ++once;
  }
  const std::size_t updates = count_of(log, "Query\tupdate meterdatahour set value = ");
  EXPECT_EQ(updates, accepted);
  std::cout << "[late] one writer in id order: " << accepted << " accepted rows, " << updates
            << " updates in the general log ("
            << static_cast<double>(updates) / static_cast<double>(accepted)
            << " per accepted row), " << once << " rows updated exactly once\n";
  std::uint64_t copied = 0;
  for (const PassReport& r : reports_.all()) {
    std::cout << "    " << r.line << "\n";
    copied += r.copied;
    // A pass that re-read no row says nothing of it.
    if (r.re_read) {
      EXPECT_LE(*r.re_read, r.delivered) << r.line;
    }
  }
  EXPECT_EQ(copied, accepted) << "the reports' copies";
  s->signal(SIGCONT);
  finish(*s, "one writer in id order");
}

}  // namespace
