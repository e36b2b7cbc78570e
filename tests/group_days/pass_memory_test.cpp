// The bookkeeping that lets late rows reach their day rows: how far each
// select looks back, which delivered rows are written, and the watermarks
// they leave, over sequences of passes.
#include "pass_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace group_days {
namespace {

constexpr localdate::Date kD1{2031, 3, 30};
constexpr localdate::Date kD2{2031, 3, 31};
constexpr localdate::Date kD4{2031, 4, 2};

struct Row {
  std::int64_t id;
  std::int64_t meter;
  std::int64_t parameter = 1;
  bool update_ok = true;
};

struct Select {
  std::vector<Row> rows;
  bool read_to_end = true;
};

struct Pass {
  PassDates dates;
  std::vector<Select> selects;  // what the server delivers to each select
  // Expected: each select's date and LAST_ID, the ids written in order,
  // and today's watermark afterwards.
  std::vector<std::pair<localdate::Date, std::int64_t>> from;
  std::vector<std::int64_t> written;
  std::int64_t last_id;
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
    {"one writer in id order: every row written once",
     {
         {kOn1, {{{{10, 1}, {11, 2}}}}, {{kD1, 0}}, {10, 11}, 11},
         {kOn1, {{{{10, 1}, {11, 2}, {12, 3}}}}, {{kD1, 0}}, {12}, 12},
         {kOn1, {{{{10, 1}, {11, 2}, {12, 3}, {13, 4}}}}, {{kD1, 0}}, {13}, 13},
         {kOn1, {{{{10, 1}, {11, 2}, {12, 3}, {13, 4}}}}, {{kD1, 0}}, {}, 13},
         // The reach is the watermark at the start of the pass three
         // before: 11, then 12.
         {kOn1, {{{{12, 3}, {13, 4}}}}, {{kD1, 11}}, {}, 13},
         {kOn1, {{{{13, 4}}}}, {{kD1, 12}}, {}, 13},
     }},
    {"a row committed after a higher id was copied",
     {
         {kOn1, {{{{20, 2}, {21, 3}}}}, {{kD1, 0}}, {20, 21}, 21},
         {kOn1, {{{{20, 2}, {21, 3}}}}, {{kD1, 0}}, {}, 21},
         // 15 was inserted first and committed two passes late.
         {kOn1, {{{{15, 1}, {20, 2}, {21, 3}}}}, {{kD1, 0}}, {15}, 21},
         {kOn1, {{{{15, 1}, {20, 2}, {21, 3}}}}, {{kD1, 0}}, {}, 21},
     }},
    {"a late older hour is followed by its pair's newer hour again",
     {
         {kOn1, {{{{30, 1}}}}, {{kD1, 0}}, {30}, 30},
         // Hour 1 (id 25) commits late: written, and hour 2 after it, so
         // the day rows end with hour 2.
         {kOn1, {{{{25, 1}, {30, 1}, {31, 2}}}}, {{kD1, 0}}, {25, 30, 31}, 31},
         {kOn1, {{{{25, 1}, {30, 1}, {31, 2}}}}, {{kD1, 0}}, {}, 31},
     }},
    {"a late newer hour after its copied older hour",
     {
         {kOn1, {{{{40, 1}}}}, {{kD1, 0}}, {40}, 40},
         {kOn1, {{{{40, 1}, {38, 1}}}}, {{kD1, 0}}, {38}, 40},
     }},
    {"a failed update is tried again: above the watermark and below it",
     {
         {kOn1, {{{{50, 1}, {51, 2, 1, false}, {52, 3}}}}, {{kD1, 0}}, {50, 51, 52}, 50},
         // 51 and 52 lie above the watermark again and are written as new.
         {kOn1, {{{{50, 1}, {51, 2}, {52, 3}}}}, {{kD1, 0}}, {51, 52}, 52},
         // 45 is re-read only; its failure holds no watermark back.
         {kOn1, {{{{45, 4, 1, false}, {50, 1}, {51, 2}, {52, 3}}}}, {{kD1, 0}}, {45}, 52},
         {kOn1, {{{{45, 4}, {50, 1}, {51, 2}, {52, 3}}}}, {{kD1, 0}}, {45}, 52},
         {kOn1, {{{{51, 2}, {52, 3}}}}, {{kD1, 50}}, {}, 52},
     }},
    {"rows that broke off leave the watermark and the reach as they were",
     {
         {kOn1, {{{{60, 1}}}}, {{kD1, 0}}, {60}, 60},
         {kOn1, {{{{60, 1}}}}, {{kD1, 0}}, {}, 60},
         {kOn1, {{{{60, 1}}}}, {{kD1, 0}}, {}, 60},
         // Read to the end, this pass would move the next one's reach to 60.
         {kOn1, {{{{60, 1}, {61, 2}}, false}}, {{kD1, 0}}, {61}, 60},
         {kOn1, {{{{60, 1}, {61, 2}, {62, 3}}, false}}, {{kD1, 0}}, {61, 62}, 60},
         {kOn1, {{{{60, 1}, {61, 2}, {62, 3}}}}, {{kD1, 0}}, {61, 62}, 62},
     }},
    {"the previous date in the first hour of a date, then no more",
     {
         {kOn1, {{{{70, 1}, {71, 2}}}}, {{kD1, 0}}, {70, 71}, 71},
         // Today's select first; the date before keeps its own watermark,
         // so its hour 24, committed after midnight, is new there.
         {kFirstHourOf2,
          {{{{72, 1}}}, {{{70, 1}, {71, 2}, {73, 1}}}},
          {{kD2, 0}, {kD1, 0}},
          {72, 73},
          72},
         {kFirstHourOf2,
          {{{{72, 1}}}, {{{70, 1}, {71, 2}, {73, 1}}}},
          {{kD2, 0}, {kD1, 0}},
          {},
          72},
         {kOn2, {{{{72, 1}, {74, 2}}}}, {{kD2, 0}}, {74}, 74},
     }},
    {"a start in the first hour selects the whole previous date",
     {
         {kFirstHourOf2,
          {{{{90, 1}}}, {{{80, 1}, {81, 1}}}},
          {{kD2, 0}, {kD1, 0}},
          {90, 80, 81},
          90},
     }},
    {"a date two days on: the old date is not the one before",
     {
         {kOn1, {{{{100, 1}}}}, {{kD1, 0}}, {100}, 100},
         {PassDates{kD4, {2031, 4, 1}},
          {{{{101, 1}}}, {{{95, 1}}}},
          {{kD4, 0}, {{2031, 4, 1}, 0}},
          {101, 95},
          101},
     }},
};

TEST(PassMemory, LooksBackAndWritesWhatMayBeMissing) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PassMemory memory;
    int n = 0;
    for (const Pass& p : c.passes) {
      SCOPED_TRACE("pass " + std::to_string(++n));
      const auto selects = memory.begin_pass(p.dates);
      ASSERT_EQ(selects.size(), p.from.size());
      ASSERT_EQ(p.selects.size(), p.from.size());
      std::vector<std::int64_t> written;
      for (std::size_t i = 0; i < selects.size(); ++i) {
        EXPECT_EQ(text(selects[i].date), text(p.from[i].first));
        EXPECT_EQ(selects[i].from, p.from[i].second);
        SelectBook book(memory, i, selects[i]);
        for (const Row& r : p.selects[i].rows) {
          if (!book.take(r.id, r.meter, r.parameter)) continue;
          written.push_back(r.id);
          book.written(r.update_ok);
        }
        if (p.selects[i].read_to_end) book.end();
      }
      memory.end_pass();
      EXPECT_EQ(written, p.written);
      EXPECT_EQ(memory.last_id(p.dates.today), p.last_id);
    }
  }
}

// Every count of copied ids up to a few, odd and even: each copied id is
// found, and no id between, below or above them.
TEST(PassMemory, FindsExactlyTheCopiedIds) {
  for (std::int64_t count = 0; count <= 9; ++count) {
    SCOPED_TRACE("copied ids: " + std::to_string(count));
    PassMemory memory;
    const auto selects = memory.begin_pass(kOn1);
    SelectBook book(memory, 0, selects[0]);
    // Ids 10, 20, ...: one pair each.
    for (std::int64_t i = 1; i <= count; ++i) {
      ASSERT_TRUE(book.take(10 * i, i, 1));
      book.written(true);
    }
    book.end();
    memory.end_pass();
    for (std::int64_t id = 0; id <= 10 * count + 11; ++id) {
      EXPECT_EQ(memory.copied(id), id > 0 && id % 10 == 0 && id <= 10 * count) << "id " << id;
    }
  }
}

TEST(PassMemory, BeyondItsLimitForgetsIdsWhichThenAreWrittenAgain) {
  PassMemory memory;
  const auto rows = static_cast<std::int64_t>(kMaxRememberedIds) + 10;
  const auto pass = [&] {
    const auto selects = memory.begin_pass(kOn1);
    SelectBook book(memory, 0, selects[0]);
    std::int64_t written = 0;
    for (std::int64_t id = 1; id <= rows; ++id) {
      if (!book.take(id, id, 1)) continue;
      ++written;
      book.written(true);
    }
    book.end();
    memory.end_pass();
    return written;
  };
  EXPECT_EQ(pass(), rows);
  EXPECT_EQ(memory.remembered(), kMaxRememberedIds);
  // Every row now lies at or below the watermark.
  EXPECT_EQ(pass(), 10) << "a forgotten id costs an update, never a lost copy";
}

}  // namespace
}  // namespace group_days
