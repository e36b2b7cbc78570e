// What the suites on rows that become visible late share: a writer's
// transaction held open while others commit, and the service's pass
// reports counted, so that a test can place a commit between two passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "notify_listener.h"
#include "service.h"
#include "service_faults.h"

namespace gdtest {

// Hourly row `hour` of 2026-01-01 of pair `k` as ServiceTable::make_table
// numbers the pairs (pair 0 comes first in the select).
Row hourly_row(int k, std::int64_t hour, std::int64_t value);

// INSERT of one row into `db`.meterdatahour, with its id given.
std::string insert_sql(const std::string& db, std::int64_t id, const Row& r);

// A session of the mariadb client reading statements from a pipe, so that
// its transaction stays open until the test commits it. Dropped without a
// commit, the client ends and the server rolls the transaction back.
class HeldTransaction {
 public:
  // BEGIN and the insert of row `id` into `db`.meterdatahour on the server
  // at `socket`; gives it once a dirty read there sees the row.
  static std::expected<HeldTransaction, std::string> insert(const std::string& socket,
                                                            const std::string& db, std::int64_t id,
                                                            const Row& r);
  HeldTransaction(HeldTransaction&& other) noexcept;
  HeldTransaction& operator=(HeldTransaction&&) = delete;
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;
  ~HeldTransaction();

  // COMMIT, and waits for the client to end; false when either failed.
  bool commit();

 private:
  explicit HeldTransaction(FILE* client) : client_(client) {}
  FILE* client_ = nullptr;
};

// A pass report ("pass 12 at 2026-01-01 01:00:03: ...") taken apart.
struct PassReport {
  std::uint64_t number = 0;
  std::string began;  // "YYYY-MM-DD HH:MM:SS", the service's local time
  std::uint64_t delivered = 0;
  std::optional<std::uint64_t> re_read;  // nullopt when the line has no count
  std::uint64_t copied = 0;
  std::string line;
};
std::optional<PassReport> parse_report(const std::string& line);

// The service's reports of its passes, from its NOTIFY_SOCKET.
class PassReports {
 public:
  const std::string& socket_path() const { return manager_.path(); }
  // Collects reports until pass `n` has been reported; false when the
  // service fell silent first.
  bool until(Service& s, std::uint64_t n);
  // Collects until a pass that began at or after `local_time` has been
  // reported (the same format as PassReport::began).
  bool until_began(Service& s, const std::string& local_time);
  // Takes in what has come, without waiting: for a frozen service.
  void collect();
  std::uint64_t last() const { return all_.empty() ? 0 : all_.back().number; }
  const std::vector<PassReport>& all() const { return all_; }

 private:
  void take(const std::string& datagram);
  NotifyListener manager_;
  std::vector<PassReport> all_;
};

// A member of a cluster whose members all take writes.
struct WritingMember {
  std::string address;
  std::string socket;
};

// A table on such a cluster.
class ClusterTable : public ServiceTable {
 protected:
  using ServiceTable::ServiceTable;

  // The rows matching `where` that the service's member holds once it has
  // applied what `from` committed.
  using CountOn = std::function<int(const WritingMember& from, const std::string& where)>;

  // The service `s`, reporting to `reports`, has copied a table of `pairs`
  // pairs. A transaction held open on `holder` while writers on `writers`
  // insert rows of higher id at once, each row committed on its own, ids
  // interleaved: the pass after them copies those rows, the held row
  // commits two passes later and the pass after that copies it.
  // Each member that `read_on` names in turn (its address; it sends the
  // admin statements there once that member has applied what the others
  // committed, or gives nothing when it has not) holds an unchanged table
  // apart from day values, no stale day row, and the same rows as the
  // others.
  void expect_members_agree(std::size_t members,
                            const std::function<std::string(std::size_t)>& read_on,
                            const char* when);

  void commit_late_across(Service& s, PassReports& reports, int pairs,
                          const WritingMember (&writers)[2], const WritingMember& holder,
                          const CountOn& count_on);
};

}  // namespace gdtest
