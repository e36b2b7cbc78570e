// The copied ids against a plain set, over sequences that cross the chunks'
// limits (a bitmap's span, the gaps a chunk holds, a widening gap), late
// ids into full chunks, removals and drops at chunk ends; and the room they
// hold per copied row and per id of a dense range.
#include "copied_ids.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace group_days {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Step {
  enum { add, remove, drop, clear } op;
  std::int64_t id = 0;
};

// Applies `steps` to the ids and to a set, and wants both to agree: after
// each step on the ids near the step's, and every so often on all kept and
// their neighbours.
void expect_as_a_set(const std::vector<Step>& steps) {
  CopiedIds ids(0);
  std::set<std::int64_t> oracle;
  const auto agree_near = [&](std::int64_t id) {
    for (std::int64_t d = -2; d <= 2; ++d) {
      if ((d > 0 && id > kMax - d) ||
          (d < 0 && id < std::numeric_limits<std::int64_t>::min() - d)) {
        continue;
      }
      if (ids.contains(id + d) != oracle.contains(id + d)) return false;
    }
    return true;
  };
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
      case Step::clear:
        ids.clear();
        oracle.clear();
        break;
    }
    ASSERT_EQ(ids.count(), oracle.size()) << "after step " << i;
    ASSERT_TRUE(agree_near(s.id)) << "near " << s.id << " after step " << i;
    if (i % 101 == 100 || i + 1 == steps.size()) {
      for (const std::int64_t id : oracle)
        ASSERT_TRUE(agree_near(id)) << "near " << id << " after step " << i;
    }
  }
}

std::vector<Step> ascending(std::int64_t from, std::int64_t apart, int n) {
  std::vector<Step> steps;
  steps.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) steps.push_back({Step::add, from + i * apart});
  return steps;
}

void append(std::vector<Step>& to, const std::vector<Step>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

// New rows ascending with gaps of `gaps`, some late below the newest, a few
// failed, and a drop below the last few hundred now and then: the service's
// shape.
std::vector<Step> passes(std::uint64_t seed, std::int64_t gaps) {
  std::mt19937_64 random(seed);
  std::vector<Step> steps;
  std::vector<std::int64_t> late;
  std::int64_t id = 1;
  for (int i = 0; i < 6000; ++i) {
    id += 1 + static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(gaps));
    if (random() % 8 == 0) {
      late.push_back(id);  // committed later
    } else {
      steps.push_back({Step::add, id});
    }
    if (!late.empty() && random() % 6 == 0) {
      steps.push_back({Step::add, late[random() % late.size()]});
    }
    if (random() % 50 == 0)
      steps.push_back({Step::remove, id - static_cast<std::int64_t>(random() % 64)});
    if (i % 500 == 499) steps.push_back({Step::drop, id - 300 * gaps});
  }
  return steps;
}

TEST(CopiedIdsChunks, HoldExactlyWhatASetWould) {
  const std::int64_t span = static_cast<std::int64_t>(CopiedIds::kBitmapSpan);
  const auto gaps = static_cast<int>(CopiedIds::kMaxGaps);
  struct Case {
    const char* name;
    std::function<std::vector<Step>()> steps;
  };
  const std::vector<Case> cases{
      {"dense, across bitmaps", [] { return ascending(1, 1, 3000); }},
      {"a bitmap's last id and the one after",
       [&] {
         return std::vector<Step>{
             {Step::add, 10},           {Step::add, 10 + span}, {Step::add, 11 + span},
             {Step::add, 11},           {Step::remove, 10},     {Step::add, 9},
             {Step::remove, 10 + span}, {Step::drop, 10},       {Step::add, 10 + 2 * span}};
       }},
      {"64 apart, across full chunks of gaps", [] { return ascending(1, 64, 3000); }},
      {"4096 apart, then the ids between in turn",
       [&] {
         auto s = ascending(5, 4096, 600);
         append(s, ascending(5 + 2048, 4096, 600));
         return s;
       }},
      {"a full chunk's ids and one late id in each",
       [&] {
         auto s = ascending(1000, 16, 20 * gaps);
         for (int i = 0; i < 20; ++i) s.push_back({Step::add, 1000 + (i * gaps + 7) * 16 + 3});
         return s;
       }},
      {"late ids below the first",
       [] {
         auto s = ascending(100000, 3, 500);
         for (int i = 1; i <= 500; ++i) s.push_back({Step::add, 100000 - 7 * i});
         return s;
       }},
      {"gaps that widen and narrow",
       [] {
         std::vector<Step> s;
         std::int64_t id = 1;
         for (int i = 0; i < 2000; ++i) {
           id += std::int64_t{1} << ((i * 7) % 41);
           s.push_back({Step::add, id});
         }
         return s;
       }},
      {"one wide gap in a run of narrow ones",
       [] {
         auto s = ascending(1, 64, 20);
         append(s, ascending((std::int64_t{1} << 30), 64, 300));
         append(s, ascending((std::int64_t{1} << 31), 2, 300));
         return s;
       }},
      {"each chunk's first and last removed, then dropped at each",
       [&] {
         auto s = ascending(1, 10, 3000);
         for (std::int64_t id = 1; id < 30000; id += std::int64_t{10} * (gaps + 1)) {
           s.push_back({Step::remove, id});
           s.push_back({Step::remove, id - 10});
         }
         for (std::int64_t floor = 0; floor < 31000; floor += 1289)
           s.push_back({Step::drop, floor});
         return s;
       }},
      {"removed to nothing, dropped above all, cleared, added again",
       [] {
         auto s = ascending(7, 5, 400);
         for (int i = 0; i < 400; ++i) s.push_back({Step::remove, 7 + i * 5});
         append(s, ascending(7, 5, 400));
         s.push_back({Step::drop, kMax});
         append(s, ascending(1, 1000, 300));
         s.push_back({Step::clear});
         append(s, ascending(2, 1000, 300));
         return s;
       }},
      {"id 0, id 1 and ids near the largest",
       [] {
         return std::vector<Step>{
             {Step::add, 1},         {Step::add, kMax - 1}, {Step::add, kMax},
             {Step::add, 0},         {Step::add, kMax - 3}, {Step::add, 2},
             {Step::remove, kMax},   {Step::add, kMax},     {Step::remove, 1},
             {Step::drop, kMax - 2}, {Step::add, 1},        {Step::drop, kMax - 1},
             {Step::add, kMax - 5},  {Step::drop, kMax}};
       }},
      {"passes, 1 to 4 apart", [] { return passes(1, 4); }},
      {"passes, 1 to 128 apart", [] { return passes(2, 128); }},
      {"passes, 1 to 8192 apart", [] { return passes(3, 8192); }},
      {"ids at random",
       [] {
         std::mt19937_64 random(4);
         std::vector<Step> s;
         for (int i = 0; i < 5000; ++i) {
           const auto id = static_cast<std::int64_t>(random() % 200000);
           const auto pick = random() % 20;
           s.push_back({pick < 15   ? Step::add
                        : pick < 19 ? Step::remove
                                    : Step::drop,
                        pick < 19 ? id : id / 20});
         }
         return s;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_a_set(c.steps());
  }
}

// Another's ids added: the union, whichever lie above, below or among
// these; its own ids added leave it as it was.
TEST(CopiedIdsChunks, AddFromGivesTheUnion) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> these, others;
  };
  const auto run = [](std::int64_t from, std::int64_t apart, int n) {
    std::vector<std::int64_t> v;
    v.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v.push_back(from + i * apart);
    return v;
  };
  const std::vector<Case> cases{
      {"into none", {}, run(1, 3, 1000)},
      {"none", run(1, 3, 1000), {}},
      {"above", run(1, 64, 500), run(100000, 7, 500)},
      {"below", run(100000, 7, 500), run(1, 64, 500)},
      {"among, overlapping", run(1, 2, 2000), run(1, 3, 2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopiedIds ids(0);
    CopiedIds other(0);
    std::set<std::int64_t> oracle;
    for (const std::int64_t id : c.these) {
      ids.add(id);
      oracle.insert(id);
    }
    for (const std::int64_t id : c.others) {
      other.add(id);
      oracle.insert(id);
    }
    ids.add_from(other);
    ids.add_from(ids);
    ASSERT_EQ(ids.count(), oracle.size());
    EXPECT_EQ(other.count(), c.others.size());
    for (const std::int64_t id : oracle) {
      ASSERT_TRUE(ids.contains(id)) << id;
      ASSERT_EQ(ids.contains(id + 1), oracle.contains(id + 1)) << id + 1;
    }
  }
}

// Cleared, the ids keep their room: the same chunks take the ids again
// without growing.
TEST(CopiedIdsChunks, ClearKeepsTheRoom) {
  CopiedIds ids;
  for (std::int64_t id = 1; id <= 100000; id += 64) ids.add(id);
  const std::size_t held = ids.bytes_held();
  ids.clear();
  EXPECT_EQ(ids.count(), 0U);
  EXPECT_FALSE(ids.contains(1));
  EXPECT_EQ(ids.bytes_held(), held);
  for (std::int64_t id = 1; id <= 100000; id += 64) ids.add(id);
  EXPECT_EQ(ids.bytes_held(), held);
  EXPECT_EQ(ids.count(), 1563U);
}

// The room held beyond the reserve, its spare part included, over 100,000
// rows: per copied row when the rows lie apart among other sources' (some
// late, committed after the next few hundred rows), per id of the range when
// they are dense. The figures README.md gives.
TEST(CopiedIdsChunks, RoomPerCopiedRowAndPerIdOfTheRange) {
  constexpr std::int64_t kRows = 100000;
  struct Case {
    std::int64_t apart;  // 0: 1 to 127 apart at random, 64 on average
    int late_one_in;     // 0: none late
    double per_row;      // bytes at most
  };
  const std::vector<Case> cases{
      {16, 0, 1.1}, {64, 0, 1.1}, {0, 0, 1.1},    {256, 0, 1.25},
      {4096, 0, 2}, {64, 8, 2.2}, {4096, 8, 2.2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ids " + std::to_string(c.apart) + " apart, one in " +
                 std::to_string(c.late_one_in) + " late");
    CopiedIds ids(0);
    std::mt19937_64 random(5);
    std::vector<std::int64_t> late;
    std::int64_t id = 1;
    for (std::int64_t i = 0; i < kRows; ++i) {
      if (c.late_one_in != 0 && i % c.late_one_in == 3) {
        late.push_back(id);
      } else {
        ids.add(id);
      }
      if (late.size() == 50 || i + 1 == kRows) {
        for (const std::int64_t l : late) ids.add(l);
        late.clear();
      }
      id += c.apart != 0 ? c.apart : 1 + static_cast<std::int64_t>(random() % 127);
    }
    ASSERT_EQ(ids.count(), static_cast<std::size_t>(kRows));
    EXPECT_LE(static_cast<double>(ids.bytes_held()) / kRows, c.per_row);
  }
  // Dense: every id of the range, and every second.
  for (const std::int64_t apart : {1, 2}) {
    SCOPED_TRACE("dense, " + std::to_string(apart) + " apart");
    CopiedIds ids(0);
    for (std::int64_t i = 0; i < kRows; ++i) ids.add(1 + i * apart);
    EXPECT_LE(static_cast<double>(ids.bytes_held()) / static_cast<double>(kRows * apart), 0.16);
  }
}

}  // namespace
}  // namespace group_days
