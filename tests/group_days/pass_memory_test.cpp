// The bookkeeping that lets late rows reach their day rows: which selects a
// pass makes and from where, which delivered rows are written, the
// watermarks they leave and the copied ids kept, over sequences of passes.
#include "pass_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "memory_probe.h"

namespace group_days {
namespace {

constexpr localdate::Date kD1{2031, 3, 30};
constexpr localdate::Date kD2{2031, 3, 31};
constexpr localdate::Date kD3{2031, 4, 1};
constexpr localdate::Date kD4{2031, 4, 2};

struct Row {
  std::int64_t id;
  std::int64_t meter;
  std::int64_t parameter = 1;
  bool update_ok = true;
};

struct Select {
  std::vector<Row> rows;
  bool read_to_end = true;  // else the pass stops with it
};

// A select the pass is to make: its date, kind and LAST_ID.
struct Expected {
  localdate::Date date;
  SelectKind kind;
  std::int64_t from;
};
Expected fresh(const localdate::Date& d, std::int64_t from) {
  return {d, SelectKind::new_rows, from};
}
Expected back(const localdate::Date& d, std::int64_t from) {
  return {d, SelectKind::look_back, from};
}

struct Pass {
  PassDates dates;
  std::vector<Expected> selects;
  std::vector<Select> delivered;  // what the server delivers to each select made
  std::vector<std::int64_t> written;
  std::int64_t watermark;  // today's afterwards
  std::size_t kept;        // copied ids kept afterwards
};

struct Case {
  const char* name;
  std::vector<Pass> passes;
};

std::string text(const localdate::Date& d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

const PassDates kOn1{kD1, kD1};
const PassDates kOn2{kD2, kD2};
const PassDates kFirstHourOf2{kD2, kD1};

const Case kCases[] = {
    {"one writer in id order: every row written once, the look-back's ids dropped as it moves",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{10, 1}, {11, 2}}}}, {10, 11}, 11, 2},
         {kOn1,
          {fresh(kD1, 11), back(kD1, 0)},
          {{{{12, 3}}}, {{{10, 1}, {11, 2}, {12, 3}}}},
          {12},
          12,
          3},
         {kOn1,
          {fresh(kD1, 12), back(kD1, 0)},
          {{{{13, 4}}}, {{{10, 1}, {11, 2}, {12, 3}, {13, 4}}}},
          {13},
          13,
          4},
         // The reach is the watermark at the start of the pass three
         // before: 11, then 12, then 13, where the look-back ends.
         {kOn1,
          {fresh(kD1, 13), back(kD1, 0)},
          {{}, {{{10, 1}, {11, 2}, {12, 3}, {13, 4}}}},
          {},
          13,
          2},
         {kOn1, {fresh(kD1, 13), back(kD1, 11)}, {{}, {{{12, 3}, {13, 4}}}}, {}, 13, 1},
         {kOn1, {fresh(kD1, 13), back(kD1, 12)}, {{}, {{{13, 4}}}}, {}, 13, 0},
         {kOn1, {fresh(kD1, 13)}, {{}}, {}, 13, 0},
     }},
    {"a row committed after a higher id was copied",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{20, 2}, {21, 3}}}}, {20, 21}, 21, 2},
         {kOn1, {fresh(kD1, 21), back(kD1, 0)}, {{}, {{{20, 2}, {21, 3}}}}, {}, 21, 2},
         // 15 was inserted first and committed two passes late.
         {kOn1, {fresh(kD1, 21), back(kD1, 0)}, {{}, {{{15, 1}, {20, 2}, {21, 3}}}}, {15}, 21, 3},
         {kOn1, {fresh(kD1, 21), back(kD1, 0)}, {{}, {{{15, 1}, {20, 2}, {21, 3}}}}, {}, 21, 0},
     }},
    {"a late older hour is followed by its pair's newer hours again, a new one too",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{30, 1}}}}, {30}, 30, 1},
         // Hour 1 (id 25) commits late, hour 3 (31) as usual: the look-back
         // writes 25 and then 30 and 31 again, so the day rows end with hour 3.
         {kOn1,
          {fresh(kD1, 30), back(kD1, 0)},
          {{{{31, 1}}}, {{{25, 1}, {30, 1}, {31, 1}}}},
          {31, 25, 30, 31},
          31,
          3},
         {kOn1, {fresh(kD1, 31), back(kD1, 0)}, {{}, {{{25, 1}, {30, 1}, {31, 1}}}}, {}, 31, 3},
     }},
    {"a look-back cut short after a late row writes the pair again in the next pass",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{30, 1}}}}, {30}, 30, 1},
         // The rows break off after 25 and 30 were written again, before 31:
         // the day rows hold hour 2's value, and 25 is no copy yet.
         {kOn1,
          {fresh(kD1, 30), back(kD1, 0)},
          {{{{31, 1}}}, {{{25, 1}, {30, 1}}, false}},
          {31, 25, 30},
          31,
          2},
         {kOn1,
          {fresh(kD1, 31), back(kD1, 0)},
          {{}, {{{25, 1}, {30, 1}, {31, 1}}}},
          {25, 30, 31},
          31,
          3},
         {kOn1, {fresh(kD1, 31), back(kD1, 0)}, {{}, {{{25, 1}, {30, 1}, {31, 1}}}}, {}, 31, 3},
     }},
    {"a late row's pair is told by meter and parameter",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{30, 1, 1}, {31, 1, 2}}}}, {30, 31}, 31, 2},
         {kOn1,
          {fresh(kD1, 31), back(kD1, 0)},
          {{}, {{{25, 1, 1}, {30, 1, 1}, {31, 1, 2}}}},
          {25, 30},
          31,
          3},
     }},
    {"a late newer hour after its copied older hour",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{40, 1}}}}, {40}, 40, 1},
         {kOn1, {fresh(kD1, 40), back(kD1, 0)}, {{}, {{{40, 1}, {38, 1}}}}, {38}, 40, 2},
     }},
    {"an hour sent again is written by the next pass, though its older row is within reach",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{10, 1}, {11, 2}}}}, {10, 11}, 11, 2},
         // Meter 1's hour again as 12: the look-back's group still holds 10.
         {kOn1, {fresh(kD1, 11), back(kD1, 0)}, {{{{12, 1}}}, {{{10, 1}, {11, 2}}}}, {12}, 12, 3},
     }},
    {"a failed new row holds the watermark below it",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{50, 1}, {51, 2, 1, false}, {52, 3}}}}, {50, 51, 52}, 50, 2},
         // 51 and 52 lie above the watermark again and are written as new;
         // the look-back leaves them to that.
         {kOn1,
          {fresh(kD1, 50), back(kD1, 0)},
          {{{{51, 2}, {52, 3}}}, {{{50, 1}, {51, 2}, {52, 3}}}},
          {51, 52},
          52,
          3},
     }},
    {"a late row failing four passes holds the look-back until it is written",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{50, 1}}}}, {50}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         // Without the failures the look-back would end here, at 50.
         {kOn1, {fresh(kD1, 50), back(kD1, 44)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 44)}, {{}, {{{45, 2}, {50, 1}}}}, {45}, 50, 0},
         {kOn1, {fresh(kD1, 50)}, {{}}, {}, 50, 0},
     }},
    {"a copied row written again after a late one, whose update fails, is written again",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{30, 1}}}}, {30}, 30, 1},
         // The day rows hold hour 1 (25) now: 30 is no longer a copy.
         {kOn1,
          {fresh(kD1, 30), back(kD1, 0)},
          {{}, {{{25, 1}, {30, 1, 1, false}}}},
          {25, 30},
          30,
          1},
         {kOn1, {fresh(kD1, 30), back(kD1, 0)}, {{}, {{{25, 1}, {30, 1}}}}, {30}, 30, 2},
     }},
    {"rows that broke off leave the watermark and the reach as they were",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{60, 1}}}}, {60}, 60, 1},
         {kOn1, {fresh(kD1, 60), back(kD1, 0)}, {{}, {{{60, 1}}}}, {}, 60, 1},
         {kOn1, {fresh(kD1, 60), back(kD1, 0)}, {{}, {{{60, 1}}}}, {}, 60, 1},
         // The new rows were read to their end, the look-back not: read to
         // the end, this pass would move the next one's reach to 60.
         {kOn1, {fresh(kD1, 60), back(kD1, 0)}, {{{{61, 2}}}, {{{60, 1}}, false}}, {61}, 61, 2},
         {kOn1, {fresh(kD1, 61), back(kD1, 0)}, {{{{62, 3}}, false}}, {62}, 61, 3},
         {kOn1,
          {fresh(kD1, 61), back(kD1, 0)},
          {{{{62, 3}}}, {{{60, 1}, {61, 2}, {62, 3}}}},
          {62},
          62,
          2},
         {kOn1, {fresh(kD1, 62), back(kD1, 60)}, {{}, {{{61, 2}, {62, 3}}}}, {}, 62, 2},
     }},
    {"the previous date in the first hour of a date, then no more",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{70, 1}, {71, 2}}}}, {70, 71}, 71, 2},
         // Today's selects first. The new date keeps the ids' watermark;
         // the date before keeps its own, so its hour 24, committed after
         // midnight, is new there.
         {kFirstHourOf2,
          {fresh(kD2, 71), back(kD2, 0), fresh(kD1, 71), back(kD1, 0)},
          {{{{72, 1}}}, {{{72, 1}}}, {{{73, 1}}}, {{{70, 1}, {71, 2}, {73, 1}}}},
          {72, 73},
          72,
          4},
         {kFirstHourOf2,
          {fresh(kD2, 72), back(kD2, 0), fresh(kD1, 73), back(kD1, 0)},
          {{}, {{{72, 1}}}, {}, {{{70, 1}, {71, 2}, {73, 1}}}},
          {},
          72,
          4},
         {kOn2, {fresh(kD2, 72), back(kD2, 0)}, {{{{74, 2}}}, {{{72, 1}, {74, 2}}}}, {74}, 74, 3},
     }},
    {"a late row failing at midnight holds the old date's look-back, not the new one's",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{50, 1}}}}, {50}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kOn1, {fresh(kD1, 50), back(kD1, 0)}, {{}, {{{45, 2, 1, false}, {50, 1}}}}, {45}, 50, 1},
         {kFirstHourOf2,
          {fresh(kD2, 50), fresh(kD1, 50), back(kD1, 44)},
          {{}, {}, {{{45, 2}, {50, 1}}}},
          {45},
          50,
          0},
     }},
    {"a start in the first hour selects the whole previous date",
     {
         {kFirstHourOf2,
          {fresh(kD2, 0), fresh(kD1, 0)},
          {{{{90, 1}}}, {{{80, 1}, {81, 1}}}},
          {90, 80, 81},
          90,
          3},
     }},
    {"a date two days on: the old date is not the one before",
     {
         {kOn1, {fresh(kD1, 0)}, {{{{100, 1}}}}, {100}, 100, 1},
         {PassDates{kD4, kD3},
          {fresh(kD4, 100), back(kD4, 0), fresh(kD3, 0)},
          {{{{101, 1}}}, {{{101, 1}}}, {{{95, 1}}}},
          {101, 95},
          101,
          3},
     }},
};

// Runs `passes` as the pass would, checking each against its expectations.
void run_passes(PassMemory& memory, const std::vector<Pass>& passes) {
  int n = 0;
  for (const Pass& p : passes) {
    SCOPED_TRACE("pass " + std::to_string(++n));
    const auto selects = memory.begin_pass(p.dates);
    ASSERT_EQ(selects.size(), p.selects.size());
    ASSERT_LE(p.delivered.size(), selects.size());
    std::vector<std::int64_t> written;
    for (std::size_t i = 0; i < p.delivered.size(); ++i) {
      EXPECT_EQ(text(selects[i].date), text(p.selects[i].date)) << "select " << i;
      EXPECT_EQ(selects[i].kind, p.selects[i].kind) << "select " << i;
      EXPECT_EQ(selects[i].from, p.selects[i].from) << "select " << i;
      SelectBook book(memory, i, selects[i]);
      for (const Row& r : p.delivered[i].rows) {
        if (!book.should_write(r.id, r.meter, r.parameter)) continue;
        written.push_back(r.id);
        book.update_done(r.update_ok);
      }
      if (!p.delivered[i].read_to_end) break;
      book.read_to_end();
    }
    memory.end_pass();
    EXPECT_EQ(written, p.written);
    EXPECT_EQ(test::watermark_of(memory, p.dates.today), p.watermark);
    EXPECT_EQ(memory.copied_kept(), p.kept);
  }
}

TEST(PassMemory, LooksBackAndWritesWhatMayBeMissing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassMemory memory;
    run_passes(memory, c.passes);
  }
}

// The previous date's late row fails through the hour while today's
// look-back moves on past that date's copied ids: they are kept, so its
// look-back does not write them again when the row finally is.
TEST(PassMemory, ThePreviousDatesReachHoldsTheFloor) {
  PassMemory memory;
  const Select nothing{};
  const Select failing{{{65, 3, 1, false}, {70, 1}, {71, 2}}};
  std::vector<Pass> passes{
      {kOn1, {fresh(kD1, 0)}, {{{{70, 1}, {71, 2}}}}, {70, 71}, 71, 2},
      {kFirstHourOf2,
       {fresh(kD2, 71), back(kD2, 0), fresh(kD1, 71), back(kD1, 0)},
       {nothing, nothing, nothing, failing},
       {65},
       71,
       2},
  };
  run_passes(memory, passes);
  // Today's reach rises to 71 in three passes; the date before stays at 64.
  for (int i = 0; i < 3; ++i) {
    const std::int64_t today_from = i < 2 ? 0 : 71;
    std::vector<Expected> selects{fresh(kD2, 71)};
    std::vector<Select> delivered{nothing};
    if (i < 2) {
      selects.push_back(back(kD2, today_from));
      delivered.push_back(nothing);
    }
    selects.push_back(fresh(kD1, 71));
    selects.push_back(back(kD1, i < 2 ? 0 : 64));
    delivered.push_back(nothing);
    delivered.push_back(failing);
    SCOPED_TRACE("failing pass " + std::to_string(i));
    run_passes(memory, {{kFirstHourOf2, selects, delivered, {65}, 71, 2}});
  }
  run_passes(memory, {{kFirstHourOf2,
                       {fresh(kD2, 71), fresh(kD1, 71), back(kD1, 64)},
                       {nothing, nothing, {{{65, 3}, {70, 1}, {71, 2}}}},
                       {65},
                       71,
                       0}});
}

// Rows far more than any reservation, in id order, none forgotten: a
// second pass over them writes nothing.
TEST(PassMemory, KeepsEveryCopyWithinReach) {
  PassMemory memory;
  const std::int64_t rows = std::int64_t{1} << 20;
  const auto pass = [&](std::size_t select) {
    const auto selects = memory.begin_pass(kOn1);
    std::int64_t written = 0;
    for (std::size_t i = 0; i < selects.size(); ++i) {
      SelectBook book(memory, i, selects[i]);
      for (std::int64_t id = 1; i == select && id <= rows; ++id) {
        if (!book.should_write(id, id, 1)) continue;
        ++written;
        book.update_done(true);
      }
      book.read_to_end();
    }
    memory.end_pass();
    return written;
  };
  EXPECT_EQ(pass(0), rows);
  EXPECT_EQ(memory.copied_kept(), static_cast<std::size_t>(rows));
  EXPECT_EQ(pass(1), 0) << "a copy was forgotten";
}

// The copied ids against a plain set, through additions in and out of
// order, across blocks and far gaps, removals and drops.
TEST(CopiedIds, HoldExactlyWhatASetWould) {
  struct Step {
    enum { add, remove, drop } op;
    std::int64_t id;
  };
  const std::int64_t far = std::int64_t{1} << 40;
  const std::vector<Step> steps{
      {Step::add, 1},          {Step::add, 63},        {Step::add, 64},
      {Step::add, 127},        {Step::add, 200},       {Step::add, far + 5},
      {Step::add, 130},        {Step::add, 2},         {Step::add, far - 1},
      {Step::add, 128},        {Step::remove, 64},     {Step::remove, 65},
      {Step::remove, far + 5}, {Step::add, far + 5},   {Step::drop, 63},
      {Step::add, 66},         {Step::drop, 127},      {Step::add, far + 64},
      {Step::drop, 130},       {Step::remove, 200},    {Step::drop, far + 4},
      {Step::drop, far + 63},  {Step::drop, far + 64}, {Step::add, far + 200},
  };
  std::vector<std::int64_t> probes;
  for (const Step& s : steps) {
    for (std::int64_t d = -2; d <= 2; ++d) probes.push_back(s.id + d);
  }
  CopiedIds ids;
  std::set<std::int64_t> oracle;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    switch (s.op) {
      case Step::add:
        ids.add(s.id);
        oracle.insert(s.id);
        break;
      case Step::remove:
        ids.remove(s.id);
        oracle.erase(s.id);
        break;
      case Step::drop:
        ids.drop_through(s.id);
        oracle.erase(oracle.begin(), oracle.upper_bound(s.id));
        break;
    }
    SCOPED_TRACE("after step " + std::to_string(i));
    ASSERT_EQ(ids.count(), oracle.size());
    for (const std::int64_t p : probes) ASSERT_EQ(ids.contains(p), oracle.contains(p)) << p;
  }
}

}  // namespace
}  // namespace group_days
