// A pass allocates nothing per row once its first row has been handled: the
// count of allocations is the same for a pass over a few rows and one over
// thousands, whether the rows are new and written or re-read through the
// look-back and not, over plain TCP and over TLS (whose record buffers stay
// for the connection's life, and whose per-record blocks come from the
// service's cache). Every operator new of this binary and every allocation
// of OpenSSL's that reaches malloc is counted (gd_test_alloc).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "day_pass.h"
#include "db.h"
#include "memory_probe.h"
#include "meter_db.h"
#include "mysql_client.h"

namespace group_days {
namespace {

constexpr localdate::Date kDate{2032, 3, 9};
const char* const kPassword = "alloc-pw";
constexpr int kRows = 3000;  // pairs, each with one hourly row (id 1..kRows) and one day row
constexpr int kLongRow = 2000;
constexpr std::int64_t kLongValue = std::numeric_limits<std::int64_t>::min();

// OpenSSL's small blocks: a record buffer holds 16 KiB and more.
constexpr std::size_t kSmallBlock = 4096;

// What one pass allocated: all of it, and OpenSSL's part of it.
struct Allocated {
  long all = 0;
  gdtest::AllocWatch::OpenSsl openssl;
  long own() const { return all - openssl.count; }
};

// Allocations made by one pass with `memory`, with the marks sent to
// /dev/null; the pass's outcome in `out`.
Allocated allocations_of_pass(mysql::Pool& pool, PassMemory& memory, PassOutcome& out) {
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
  return {.all = watch.count(), .openssl = watch.openssl()};
}

// A pass over many rows against one over few: the same allocations, the
// client's own and OpenSSL's (whose per-record blocks come from the
// service's cache), no block kept, no record buffer made anew.
void expect_no_growth(const Allocated& few, const Allocated& many, const std::string& what) {
  EXPECT_GT(few.own(), 0) << "the counting saw nothing; a pass makes at least its select text";
  EXPECT_EQ(many.own(), few.own()) << what;
  EXPECT_EQ(many.openssl.count, few.openssl.count) << what << ": OpenSSL's allocations";
  EXPECT_EQ(many.openssl.held, few.openssl.held) << what << ": OpenSSL kept blocks";
  EXPECT_LE(many.openssl.largest, kSmallBlock) << what << ": OpenSSL made a buffer";
}

struct Wire {
  const char* name;
  bool tls;
};

void PrintTo(const Wire& w, std::ostream* os) { *os << w.name; }

class PassAllocations : public testing::TestWithParam<Wire> {};

TEST_P(PassAllocations, DoNotGrowWithTheRows) {
  ASSERT_TRUE(gdtest::AllocWatch::counts_openssl()) << "OpenSSL allocated before the count began";
  const bool tls = GetParam().tls;
  const std::string db = std::string("gd_alloc_") + GetParam().name;
  const std::string user = db + "_user";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(user, kPassword, db);
  gdtest::insert_pairs(db, 2032, 3, 9, kRows);
  // One update in the middle of the long pass is longer than any the short
  // passes made: its text must still fit the room already there.
  gdtest::admin_sql("UPDATE " + db + ".meterdatahour SET value = " + std::to_string(kLongValue) +
                    " WHERE id = " + std::to_string(kLongRow));
  mysql::Settings settings =
      gdtest::client_settings(user, kPassword, {.port = gdtest::test_db().port, .database = db});
  if (tls) {
    settings.tls.mode = mysql::TlsMode::verify_identity;
    settings.tls.ca_pem = gdtest::read_text_file(gdtest::test_db().tls + "/ca.pem");
  }
  mysql::Pool pool(settings);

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
  const Allocated few = allocations_of_pass(pool, few_memory, out);
  const Allocated many = allocations_of_pass(pool, many_memory, out);
  EXPECT_EQ(out.accepted, 2000U);
  expect_no_growth(few, many, "a pass over 2000 rows against one over 5");
  // The same rows again, each now at or below the watermark and copied:
  // read, looked up among the copied ids, and not written.
  const Allocated few_again = allocations_of_pass(pool, few_memory, out);
  const Allocated many_again = allocations_of_pass(pool, many_memory, out);
  EXPECT_EQ(out.reread, 2000U);
  EXPECT_EQ(out.accepted, 0U);
  expect_no_growth(few_again, many_again, "a pass re-reading 2000 rows against one re-reading 5");
  if (tls) {
    EXPECT_NE(pool.tls_summary().find(", verified "), std::string_view::npos)
        << "not over TLS: " << pool.tls_summary();
  }
  EXPECT_EQ(gdtest::admin_sql("SELECT COUNT(*) FROM " + db +
                              ".meterdatahour WHERE hour = 0 AND value = IF(id = " +
                              std::to_string(kRows + kLongRow) + ", " + std::to_string(kLongValue) +
                              ", parameter_id + 10 * (meter_id - 1))"),
            std::to_string(kRows - 1000) + "\n")
      << "the passes did not copy every value";
}

// Kept blocks are OpenSSL's per-record 40 bytes and a bit more: one asked
// for is never smaller than the request, whichever block was kept last.
TEST(OpenSslBlocks, NoKeptBlockIsSmallerThanAsked) {
  ASSERT_TRUE(gdtest::AllocWatch::counts_openssl()) << "the cache did not go in";
  for (const std::size_t n : {8, 40, 41, 56, 57, 64, 72}) {
    std::vector<void*> kept(40);
    for (void*& b : kept) b = OPENSSL_malloc(40);
    for (void* b : kept) OPENSSL_free(b);
    void* p = OPENSSL_malloc(n);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(malloc_usable_size(p), n) << "a block of " << n << " bytes";
    OPENSSL_free(p);
  }
}

INSTANTIATE_TEST_SUITE_P(Wires, PassAllocations,
                         testing::Values(Wire{"plain", false}, Wire{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace group_days
