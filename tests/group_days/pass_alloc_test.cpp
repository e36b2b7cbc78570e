// A pass allocates nothing per row once its first row has been handled: the
// count of allocations is the same for a pass over a few rows and one over
// thousands, whether the rows are new and written or re-read through the
// look-back and not. Every operator new of this binary is counted
// (gd_test_alloc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "alloc_count.h"
#include "day_pass.h"
#include "db.h"
#include "memory_probe.h"
#include "meter_db.h"
#include "mysql_client.h"

namespace group_days {
namespace {

constexpr localdate::Date kDate{2032, 3, 9};
const char* const kUser = "gd_alloc_user";
const char* const kPassword = "alloc-pw";
const char* const kDb = "gd_alloc";
constexpr int kRows = 3000;  // pairs, each with one hourly row (id 1..kRows) and one day row
constexpr int kLongRow = 2000;
constexpr std::int64_t kLongValue = std::numeric_limits<std::int64_t>::min();

// Allocations made by one pass with `memory`, with the marks sent to
// /dev/null; the pass's outcome in `out`.
long allocations_of_pass(mysql::Pool& pool, PassMemory& memory, PassOutcome& out) {
  const int saved = dup(2);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0) ADD_FAILURE() << "cannot send the marks to /dev/null";
  if (null >= 0) {
    dup2(null, 2);
    close(null);
  }
  gdtest::AllocWatch watch;
  out = run_day_pass_on(pool, memory, PassDates{kDate, kDate});
  watch.stop();
  if (saved >= 0) {
    dup2(saved, 2);
    close(saved);
  }
  return watch.count();
}

TEST(PassAllocations, DoNotGrowWithTheRows) {
  gdtest::create_meter_db(kDb, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, kDb);
  gdtest::insert_pairs(kDb, 2032, 3, 9, kRows);
  // One update in the middle of the long pass is longer than any the short
  // passes made: its text must still fit the room already there.
  gdtest::admin_sql(std::string("UPDATE ") + kDb + ".meterdatahour SET value = " +
                    std::to_string(kLongValue) + " WHERE id = " + std::to_string(kLongRow));
  mysql::Pool pool(
      gdtest::client_settings(kUser, kPassword, {.port = gdtest::test_db().port, .database = kDb}));

  // Logins are made once. The two connections swap the select and the
  // updates from pass to pass, so two short passes give both their buffers.
  // Both watermarks have four digits, so the select texts are as long.
  PassOutcome out;
  for (int i = 0; i < 2; ++i) {
    PassMemory warm = test::memory_at(kDate, kRows - 5);
    (void)allocations_of_pass(pool, warm, out);
  }
  PassMemory few_memory = test::memory_at(kDate, kRows - 5);
  PassMemory many_memory = test::memory_at(kDate, 1000);
  const long few = allocations_of_pass(pool, few_memory, out);
  const long many = allocations_of_pass(pool, many_memory, out);
  EXPECT_EQ(out.accepted, 2000U);
  EXPECT_GT(few, 0) << "the counting saw nothing; a pass makes at least its select text";
  EXPECT_EQ(many, few) << "a pass over 2000 rows allocates more than one over 5";
  // The same rows again, each now at or below the watermark and copied:
  // read, looked up among the copied ids, and not written.
  const long few_again = allocations_of_pass(pool, few_memory, out);
  const long many_again = allocations_of_pass(pool, many_memory, out);
  EXPECT_EQ(out.reread, 2000U);
  EXPECT_EQ(out.accepted, 0U);
  EXPECT_EQ(many_again, few_again)
      << "a pass re-reading 2000 rows allocates more than one re-reading 5";
  EXPECT_EQ(gdtest::admin_sql(std::string("SELECT COUNT(*) FROM ") + kDb +
                              ".meterdatahour WHERE hour = 0 AND value = IF(id = " +
                              std::to_string(kRows + kLongRow) + ", " + std::to_string(kLongValue) +
                              ", parameter_id + 10 * (meter_id - 1))"),
            std::to_string(kRows - 1000) + "\n")
      << "the passes did not copy every value";
}

}  // namespace
}  // namespace group_days
