// Every I/O point of a pass failed in turn, in the manner of SQLite's fault
// loops. A pass of a few rows goes through the relay to the real MariaDB
// once to count the packets on each of its connections; then once for every
// point: the connect (reset before the greeting), each packet the client
// sends (reset instead of passing it on) and each packet the server sends
// (reset before it, and cut in its middle). After each, the same pool and
// memory run the next pass undisturbed, as the service would. Both a
// service's first pass and a pass whose look-back writes a late row and
// then its pair's newer hour again. The first with its updates' window
// narrowed to one update, to half of them and wide enough for all, so that
// the update connection breaks with the window empty, half full and full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "day_pass.h"
#include "db.h"
#include "mark_count.h"
#include "meter_db.h"
#include "mysql_client.h"
#include "relay.h"
#include "stderr_capture.h"

namespace group_days {
namespace {

using From = gdtest::Relay::From;

constexpr localdate::Date kDate{2031, 7, 4};
constexpr int kPairs = 6;
const char* const kUser = "gd_faults_user";
const char* const kPassword = "faults-pw-7d1c";

// The packets of one direction of one connection, followed across the
// pieces the relay reads.
class PacketStream {
 public:
  // The offset in `bytes` where packet `target` (counted from 0) starts, or
  // with `middle` where its header and half its payload have passed;
  // nullopt when that is not in `bytes`. The stream moves past `bytes`.
  std::optional<std::size_t> find(std::string_view bytes, std::size_t target, bool middle) {
    std::optional<std::size_t> at;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (in_packet_ >= kHeader && in_packet_ == kHeader + length_) {
        in_packet_ = 0;
        length_ = 0;
      }
      if (in_packet_ == 0) {
        if (packets_ == target && !middle && !at) at = i;
        ++packets_;
      }
      // Three bytes of length, little-endian, then the sequence id.
      if (in_packet_ < 3) length_ |= std::size_t(std::uint8_t(bytes[i])) << (8 * in_packet_);
      ++in_packet_;
      if (middle && !at && packets_ == target + 1 && in_packet_ >= kHeader &&
          in_packet_ == kHeader + length_ / 2) {
        at = i + 1;
      }
    }
    return at;
  }
  std::size_t packets() const { return packets_; }

 private:
  static constexpr std::size_t kHeader = 4;
  std::size_t packets_ = 0;    // begun so far
  std::size_t in_packet_ = 0;  // bytes of the current one seen
  std::size_t length_ = 0;     // its payload length, once its header is in
};

// Where a connection breaks: before packet `packet` of `from`, or in its
// middle. Before the server's first packet is the connect itself.
struct Point {
  int conn = 0;
  From from = From::server;
  std::size_t packet = 0;
  bool middle = false;

  std::string name() const {
    if (from == From::server && packet == 0 && !middle) {
      return "connection " + std::to_string(conn) + ": the connect";
    }
    return "connection " + std::to_string(conn) + ": " +
           (from == From::server ? "server" : "client") + " packet " + std::to_string(packet) +
           (middle ? ", cut in its middle" : ", reset before it");
  }
};

using Counts = std::map<std::pair<int, From>, std::size_t>;

// Counts the packets of every connection, and breaks the one at `point`.
class Faults {
 public:
  explicit Faults(std::optional<Point> point) : point_(point) {}

  gdtest::Relay::Hooks hooks() {
    gdtest::Relay::Hooks h;
    h.cut_at = [this](int conn, From from, std::string_view bytes) {
      return cut_at(conn, from, bytes);
    };
    return h;
  }
  // From now on every byte passes, uncounted.
  void disarm() {
    const std::lock_guard lock(mu_);
    armed_ = false;
  }
  bool hit() const {
    const std::lock_guard lock(mu_);
    return hit_;
  }
  Counts counts() const {
    const std::lock_guard lock(mu_);
    Counts c;
    for (const auto& [key, stream] : streams_) c[key] = stream.packets();
    return c;
  }

 private:
  std::size_t cut_at(int conn, From from, std::string_view bytes) {
    const std::lock_guard lock(mu_);
    if (!armed_) return bytes.size();
    const bool here = point_ && !hit_ && point_->conn == conn && point_->from == from;
    const auto at = streams_[{conn, from}].find(bytes, here ? point_->packet : SIZE_MAX,
                                                here && point_->middle);
    if (!at) return bytes.size();
    hit_ = true;
    return *at;
  }

  const std::optional<Point> point_;
  mutable std::mutex mu_;
  bool armed_ = true;
  bool hit_ = false;
  std::map<std::pair<int, From>, PacketStream> streams_;
};

// Every point of the connections the counting pass opened.
std::vector<Point> points_of(const Counts& counts) {
  std::vector<Point> points;
  for (const auto& [key, n] : counts) {
    const auto [conn, from] = key;
    for (std::size_t p = 0; p < n; ++p) {
      points.push_back({conn, from, p, false});
      if (from == From::server) points.push_back({conn, from, p, true});
    }
  }
  return points;
}

using gdtest::count_mark;
using gdtest::g_marks;

struct Trial {
  PassOutcome broken;  // the pass that met the fault
  PassOutcome next;    // the pass after it, undisturbed
  int stale_after_broken = 0;
  int stale_after_next = 0;
  bool hit = false;
  int resets = 0;
  Counts counts;
  std::string err;
};

mysql::Settings settings(const std::string& port, const char* db) {
  // A broken connection fails at once; the stall limit only bounds a hang.
  return gdtest::client_settings(
      kUser, kPassword, {.port = port, .database = db, .io_stall_limit = std::chrono::seconds(10)});
}

class PassFaults : public ::testing::Test {
 protected:
  static constexpr const char* kDb = "gd_pass_faults";

  static void SetUpTestSuite() {
    gdtest::create_meter_db(kDb, gdtest::ColumnType::integer);
    gdtest::insert_pairs(kDb, kDate.year, kDate.month, kDate.day, kPairs);
    gdtest::create_grouper(kUser, kPassword, kDb);
  }

  static int stale_day_rows() { return gdtest::stale_day_rows(kDb, kDate); }

  // Two passes over one pool and one memory from a service's start, the
  // first through the relay broken at `point`, with a window of `window`
  // updates.
  static Trial run(std::size_t window, std::optional<Point> point) {
    gdtest::admin_sql(std::string("UPDATE ") + kDb + ".meterdatahour SET value = 0 WHERE hour = 0");
    Faults faults(point);
    gdtest::Relay relay(gdtest::test_db().port, faults.hooks());
    Trial r;
    gdtest::StderrCapture err;
    {
      mysql::Pool pool(settings(relay.port(), kDb));
      PassMemory memory;
      const PassMode mode{true, &count_mark, {.statements = window}};
      r.broken = run_day_pass_on(pool, memory, PassDates{kDate, kDate}, mode);
      faults.disarm();
      r.stale_after_broken = stale_day_rows();
      r.next = run_day_pass_on(pool, memory, PassDates{kDate, kDate}, mode);
    }
    r.stale_after_next = stale_day_rows();
    r.hit = faults.hit();
    r.resets = relay.resets();
    r.counts = faults.counts();
    r.err = err.text();
    return r;
  }
};

const char* stop_name(PassStop s) {
  switch (s) {
    case PassStop::none:
      return "none";
    case PassStop::select_failed:
      return "select failed";
    case PassStop::rows_broke_off:
      return "rows broke off";
    case PassStop::server_gone:
      return "server gone";
    case PassStop::read_only:
      return "read-only";
  }
  return "?";
}

std::string describe(const PassOutcome& o) {
  std::string s = std::string("stop: ") + stop_name(o.stop) + ", " + std::to_string(o.delivered) +
                  " delivered, " + std::to_string(o.accepted) + " accepted, " +
                  std::to_string(o.updates_failed) + " updates failed";
  if (o.error) s += ", error: " + o.error->message;
  return s;
}

bool failed(const PassOutcome& o) { return o.stop != PassStop::none || o.updates_failed > 0; }

// Standard error holds the client's lines only, each of the fixed stamp and
// a known place mark, and never the password.
void expect_allowed_lines(const std::string& err) {
  static const std::set<std::string> kMarks = {"dial",      "greeting", "login",
                                               "set_names", "query",    "exec"};
  EXPECT_EQ(err.find(kPassword), std::string::npos) << err;
  for (const gdtest::Piece& p : gdtest::pieces(err)) {
    ASSERT_TRUE(p.line) << "not a client line: " << p.text;
    ASSERT_TRUE(p.text.ends_with('\n')) << p.text;
    const std::string marked = gdtest::marked_text(p.text);
    EXPECT_TRUE(kMarks.contains(marked.substr(0, marked.find(':')))) << p.text;
  }
}

// One fault loop: `run` makes the passes for a point (nullopt: none); the
// counting run must open `connections` connections, unbroken.
template <typename RunFn>
void every_point(const char* label, std::size_t connections, RunFn run) {
  const Trial counting = run(std::nullopt);
  ASSERT_FALSE(failed(counting.broken)) << describe(counting.broken);
  ASSERT_EQ(counting.stale_after_broken, 0);
  ASSERT_EQ(counting.resets, 0);
  ASSERT_EQ(counting.err, "");
  ASSERT_EQ(counting.counts.size(), 2 * connections);

  const std::vector<Point> points = points_of(counting.counts);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> absorbed;
  std::map<PassStop, int> stops;
  for (const Point& point : points) {
    SCOPED_TRACE(point.name());
    const Trial r = run(point);
    ASSERT_TRUE(r.hit) << "never reached: this pass went otherwise than the counting one";
    EXPECT_EQ(r.resets, 1);
    EXPECT_EQ(r.stale_after_next, 0) << "the next pass left day rows stale";
    EXPECT_FALSE(failed(r.next)) << describe(r.next);
    if (failed(r.broken)) {
      ++stops[r.broken.stop];
      ASSERT_TRUE(r.broken.error.has_value()) << describe(r.broken);
      const mysql::Error e = r.broken.error.value_or(mysql::Error{});
      EXPECT_TRUE(e.kind == mysql::ErrorKind::io || e.kind == mysql::ErrorKind::network)
          << describe(r.broken);
      EXPECT_TRUE(gdtest::closed_connection_text(e.message)) << describe(r.broken);
    } else {
      // A fault the client got past by itself, with a new connection: the
      // pass must then have copied everything.
      absorbed.push_back(point.name());
      EXPECT_EQ(r.stale_after_broken, 0) << "rows left stale by a pass that says it succeeded";
    }
    expect_allowed_lines(r.err);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::cout << "[" << label << "] " << points.size() << " points in " << took.count() << " s;";
  for (const auto& [key, n] : counting.counts) {
    std::cout << " connection " << key.first << " " << n << " "
              << (key.second == From::server ? "server" : "client") << " packets;";
  }
  std::cout << " got past by the client:";
  for (const std::string& name : absorbed) std::cout << " (" << name << ")";
  std::cout << ";";
  for (const auto& [stop, n] : stops) std::cout << " " << stop_name(stop) << ": " << n << ";";
  std::cout << "\n";
}

// The select's connection and the updates' one.
TEST_F(PassFaults, EveryIoPointFailedInTurn) {
  const std::pair<const char*, std::size_t> windows[] = {
      {"pass faults, one update at a time", 1},
      {"pass faults, a window of half the updates", kPairs / 2},
      {"pass faults, a window for all the updates", mysql::kPipelineStatements}};
  for (const auto& [label, window] : windows) {
    SCOPED_TRACE(label);
    every_point(label, 2, [window](std::optional<Point> point) { return run(window, point); });
  }
}

// A pass whose look-back finds a pair's late hour: it writes that hour and
// then the pair's newer hour again, which the new rows' select of the same
// pass copied first. Cut between the two, the day rows hold the older
// hour's value until a pass writes the pair again.
class LookBackFaults : public ::testing::Test {
 protected:
  static constexpr const char* kDb = "gd_look_back_faults";
  static constexpr std::int64_t kLate = 15;   // pair 1's hour 2, below the watermark
  static constexpr std::int64_t kNewer = 40;  // pair 1's hour 3, above it
  static constexpr int kUndisturbed = 4;

  static gdtest::MeterRow row(std::int64_t id, int meter, int hour, std::int64_t value) {
    return {std::to_string(id),
            std::to_string(meter),
            std::to_string(value),
            "1",
            std::to_string(kDate.year),
            std::to_string(kDate.month),
            std::to_string(kDate.day),
            std::to_string(hour),
            "3"};
  }

  static void SetUpTestSuite() {
    gdtest::create_meter_db(kDb, gdtest::ColumnType::integer);
    // Three pairs' hour 1 at ids 10, 20, 30, their day rows above every id.
    gdtest::insert_rows(kDb, {row(10, 1, 1, 101), row(20, 2, 1, 201), row(30, 3, 1, 301),
                              row(1000, 1, 0, 0), row(1001, 2, 0, 0), row(1002, 3, 0, 0)});
    gdtest::create_grouper(kUser, kPassword, kDb);
  }

  static int stale_day_rows() { return gdtest::stale_day_rows(kDb, kDate); }

  // A service's first pass straight to the server; then pair 1's late and
  // newer hours arrive, and the pass that finds them goes through the relay
  // broken at `point`, followed by undisturbed passes over the same pool.
  static Trial run(std::optional<Point> point) {
    const std::string t = std::string(kDb) + ".meterdatahour";
    gdtest::admin_sql("DELETE FROM " + t + " WHERE id IN (" + std::to_string(kLate) + ", " +
                      std::to_string(kNewer) + "); UPDATE " + t + " SET value = 0 WHERE hour = 0");
    Trial r;
    gdtest::StderrCapture err;
    PassMemory memory;
    const PassMode mode{true, &count_mark};
    {
      mysql::Pool direct(settings(gdtest::test_db().port, kDb));
      const PassOutcome first = run_day_pass_on(direct, memory, PassDates{kDate, kDate}, mode);
      EXPECT_FALSE(failed(first)) << describe(first);
    }
    gdtest::insert_rows(kDb, {row(kLate, 1, 2, 102), row(kNewer, 1, 3, 103)});
    Faults faults(point);
    {
      gdtest::Relay relay(gdtest::test_db().port, faults.hooks());
      mysql::Pool pool(settings(relay.port(), kDb));
      r.broken = run_day_pass_on(pool, memory, PassDates{kDate, kDate}, mode);
      faults.disarm();
      r.stale_after_broken = stale_day_rows();
      if (!point) {
        // Else the loop would test nothing: the look-back wrote the late row.
        EXPECT_GT(r.broken.reread, 0U) << describe(r.broken);
        EXPECT_EQ(r.broken.accepted, 3U) << describe(r.broken);
      }
      for (int i = 0; i < kUndisturbed; ++i) {
        const PassOutcome o = run_day_pass_on(pool, memory, PassDates{kDate, kDate}, mode);
        if (i == 0) r.next = o;
        EXPECT_FALSE(failed(o)) << "undisturbed pass " << i + 1 << ": " << describe(o);
        if (i == 0) r.stale_after_next = stale_day_rows();
        EXPECT_EQ(stale_day_rows(), 0) << "after undisturbed pass " << i + 1;
      }
      r.resets = relay.resets();
    }
    r.hit = faults.hit();
    r.counts = faults.counts();
    r.err = err.text();
    return r;
  }
};

// The select's connection (both selects) and the updates' one.
TEST_F(LookBackFaults, EveryIoPointFailedInTurn) {
  every_point("look-back faults", 2, &LookBackFaults::run);
}

}  // namespace
}  // namespace group_days
