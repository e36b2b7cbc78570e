// Runs the real group_days binary with a settings file of the test's own,
// bound over /etc/tarvolen inside a private mount namespace, and captures
// what it writes and how it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gdtest {

// Which of the service's pipes JOURNAL_STREAM names, as systemd sets it for
// a unit whose output goes to the journal.
enum class JournalStream { unset, stderr_pipe, stdout_pipe };

struct ServiceOptions {
  // Contents of config.toml; nullopt leaves /etc/tarvolen empty.
  std::optional<std::string> settings;
  // Contents of an /etc/hosts bound over the system's; nullopt keeps it.
  std::optional<std::string> hosts;
  // The service's whole environment, "NAME=value" each.
  std::vector<std::string> env;
  // Signals set to SIG_IGN before exec (all others are reset to default).
  std::vector<int> ignored_signals;
  // Start with a pipe on stdout/stderr whose reader is already gone.
  bool stdout_reader_gone = false;
  bool stderr_reader_gone = false;
  // Further read-only bind mounts inside the namespace: {source, target}.
  std::vector<std::pair<std::string, std::string>> binds;
  std::vector<std::string> args;
  std::string binary;  // empty: the group_days built with the tests
  // A network namespace (its file, such as /run/netns/NAME) to run in;
  // empty: the caller's.
  std::string netns;
  // Added to `env` as "JOURNAL_STREAM=DEV:INO" of that pipe.
  JournalStream journal_stream = JournalStream::unset;
  // A directory bound over /run/systemd/journal, so that a socket in it
  // stands in for journald's; empty: none.
  std::string journal_dir;
};

struct ServiceResult {
  bool exited = false;  // ended by exit(); `status` is valid
  int status = -1;
  int signal = 0;          // terminating signal when !exited
  bool timed_out = false;  // had to be killed at the time bound
  std::string out;
  std::string err;
};

using Output = std::function<bool(const std::string& out, const std::string& err)>;

class Service {
 public:
  static std::expected<Service, std::string> start(const ServiceOptions& options);

  Service(Service&& other) noexcept;
  Service& operator=(Service&&) = delete;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();  // kills the process if it still runs

  pid_t pid() const { return pid_; }
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

  // Collects output until `ready` holds, the process ends, or `limit` passes.
  // True when `ready` held.
  bool wait_for(const Output& ready, std::chrono::milliseconds limit);
  // Collects output for all of `limit`; true when the process still runs then.
  bool running_after(std::chrono::milliseconds limit);
  // Collects what the pipes hold now, without waiting for more.
  void drain();
  void signal(int sig) const;
  // Waits for the end; kills with SIGKILL at `limit` and says so.
  ServiceResult finish(std::chrono::milliseconds limit);

 private:
  Service() = default;
  // True when it read something.
  bool pump(std::chrono::milliseconds wait);
  bool reap(bool block);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string dir_;
  std::string out_;
  std::string err_;
  bool ended_ = false;
  int wait_status_ = 0;
};

// Collects output until the service sleeps between passes, and then all it
// wrote before; false when it ended or `limit` passed first.
bool wait_asleep(Service& s, std::chrono::milliseconds limit = std::chrono::minutes(3));

// Asks `done` (which may query the server) a few times a second while
// collecting the service's output; false when the service ended or `limit`
// passed first.
bool eventually(Service& s, const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::minutes(3));

// start + finish in one.
ServiceResult run_service(const ServiceOptions& options, std::chrono::milliseconds limit);

// A settings file naming `host`:`port`; the password as a literal
// string, so it must hold no single quote.
std::string settings_file(const std::string& port, const std::string& user,
                          const std::string& password, const std::string& database,
                          const std::string& host = "127.0.0.1");

// The path of the group_days binary under test.
std::string service_binary();

}  // namespace gdtest
