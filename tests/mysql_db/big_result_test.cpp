// A result of a million rows is read one row at a time: the process's peak
// memory does not grow with the number of rows. Its own binary, so that no
// other test has moved the peak.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <string>

#include "client_support.h"
#include "mysql_client.h"

namespace {

using mysqldb::describe;

// Peak resident set size in KiB (VmHWM), or -1.
long peak_kib() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Lets the peak start again from the current size.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

struct Reading {
  std::uint64_t rows = 0;
  std::uint64_t sum = 0;
  bool pads_ok = true;
  std::string failure;
  long peak = -1;
};

Reading read_sequence(mysql::Pool& pool, std::uint64_t n) {
  Reading r;
  if (!reset_peak()) r.failure = "cannot reset the peak";
  auto rows = pool.query("SELECT seq, REPEAT('x', 20) FROM seq_1_to_" + std::to_string(n));
  if (!rows) {
    r.failure = describe(rows.error());
    return r;
  }
  while (rows->next()) {
    ++r.rows;
    auto row = rows->row();
    if (row.size() != 2 || !row[0] || !row[1]) {
      r.failure = "bad row";
      break;
    }
    r.sum += std::stoull(std::string(row[0].value_or("")));
    if (row[1].value_or("") != "xxxxxxxxxxxxxxxxxxxx") r.pads_ok = false;
  }
  if (rows->error()) r.failure = describe(rows->error());
  rows->close();
  r.peak = peak_kib();
  return r;
}

TEST(BigResult, MillionRowsInBoundedMemory) {
  std::string user = mysqldb::native_user("gdc_big", "pw");
  mysql::Pool pool(mysqldb::db_settings(user, "pw"));
  // Warm up, so that the connection and its buffers exist before measuring.
  Reading warm = read_sequence(pool, 10'000);
  ASSERT_EQ(warm.failure, "");

  Reading small = read_sequence(pool, 10'000);
  ASSERT_EQ(small.failure, "");
  EXPECT_EQ(small.rows, 10'000u);
  EXPECT_EQ(small.sum, 10'000ull * 10'001 / 2);

  Reading big = read_sequence(pool, 1'000'000);
  ASSERT_EQ(big.failure, "");
  EXPECT_EQ(big.rows, 1'000'000u);
  EXPECT_EQ(big.sum, 1'000'000ull * 1'000'001 / 2);
  EXPECT_TRUE(big.pads_ok);

  std::cout << "peak memory: " << small.peak << " KiB after 10000 rows, " << big.peak
            << " KiB after 1000000 rows\n";
  ASSERT_GT(small.peak, 0);
  // A client holding the whole result would need some 30 MiB more.
  EXPECT_LT(big.peak - small.peak, 4 * 1024);
}

}  // namespace
