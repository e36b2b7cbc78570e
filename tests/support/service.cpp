// Process runner behind service.h: fork, private mount namespace, exec.
#include "service.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "waits.h"

namespace gdtest {
namespace {

// Runs a program in a forked child with its own mount namespace and gathers its output and end
// status in the parent. Service::start prepares files, pipes, argv and environment, then returns
// an object that owns the pid, the pipes' read ends and the temporary directory. Output reaches
// out_ and err_ through pump alone, so the waiting methods pump between checks; otherwise a child
// that fills a pipe would block for good. reap latches the end in ended_, which signal and the
// destructor consult before they use the pid.
constexpr const char* kSettingsDir = "/etc/tarvolen";
constexpr const char* kSettingsSub = "/tarvolen";
constexpr const char* kJournalDir = "/run/systemd/journal";

// "JOURNAL_STREAM=DEV:INO" of `fd`, as systemd writes it.
std::string journal_stream_of(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return "JOURNAL_STREAM=";
  // The device goes in as one decimal number, not as major and minor: device 13 with inode 4711
  // gives "JOURNAL_STREAM=13:4711".
  return "JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

[[noreturn]] void child_fail(const char* what) {
  // Only async-signal-safe calls between fork and exec.
  const char prefix[] = "service-runner: ";
  (void)!write(2, prefix, sizeof prefix - 1);
  (void)!write(2, what, strlen(what));
  (void)!write(2, "\n", 1);
  // _exit skips exit handlers and the flush of stdio buffers. Both are copies of the parent's, and
  // running them here would repeat the parent's work or output.
  _exit(127);
}

}  // namespace

std::string service_binary() {
#ifdef GD_BINARY
  return GD_BINARY;
#else
  const char* b = getenv("GD_BINARY");
  // start passes this to execve, which does not search PATH, so the bare name is looked up in the
  // current directory.
  return b ? b : "group_days";
#endif
}

std::expected<Service, std::string> Service::start(const ServiceOptions& options) {
  // The mount point itself lives on the host; create it empty if missing.
  if (mkdir(kSettingsDir, 0755) != 0 && errno != EEXIST) {
    return std::unexpected(std::string("mkdir /etc/tarvolen: ") + strerror(errno));
  }
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char templ[] = "/tmp/gd-settings-XXXXXX";
  if (mkdtemp(templ) == nullptr) return std::unexpected(std::string("mkdtemp: ") + strerror(errno));
  Service s;
  // From here on an early return destroys `s`, and its destructor removes the directory. pid_ is
  // still -1 then, so nothing is killed.
  s.dir_ = templ;
  // The hosts file beside the settings directory, not in it: the service
  // would see it in /etc/tarvolen.
  const std::string settings_dir = s.dir_ + kSettingsSub;
  if (mkdir(settings_dir.c_str(), 0700) != 0) {
    return std::unexpected(std::string("mkdir: ") + strerror(errno));
  }
  if (options.settings) {
    std::ofstream f(settings_dir + "/config.toml", std::ios::binary);
    f << *options.settings;
    // Closed before the check, so that an error in the final flush also shows in `f`.
    f.close();
    // As an operator installs it: the checker warns about a file others may read.
    if (!f || chmod((settings_dir + "/config.toml").c_str(), 0640) != 0) {
      return std::unexpected("cannot write settings file");
    }
  }
  const std::string hosts = s.dir_ + "/hosts";
  if (options.hosts) {
    std::ofstream f(hosts, std::ios::binary);
    f << *options.hosts;
    if (!f) return std::unexpected("cannot write hosts file");
  }

  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec drops the original descriptors at execve; the dup2 copies on 1 and 2 do not
  // carry the flag and stay.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe: ") + strerror(errno));
  }
  // A reader that is gone before the process starts: no read end anywhere.
  if (options.stdout_reader_gone) {
    close(out_pipe[0]);
    // -1 means closed to pump, finish and the destructor, once the value is in out_fd_.
    out_pipe[0] = -1;
  }
  if (options.stderr_reader_gone) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }

  if (!options.journal_dir.empty()) {
    // As for /etc/tarvolen: a host without journald gets the mount point.
    for (const char* dir : {"/run/systemd", kJournalDir}) {
      if (mkdir(dir, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(std::string("mkdir ") + dir + ": " + strerror(errno));
      }
    }
  }

  // Everything the child needs is prepared before fork.
  std::string binary = options.binary.empty() ? service_binary() : options.binary;
  std::vector<std::string> argv_s{binary};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  argv.reserve(argv_s.size() + 1);
  // The pointers lead into the strings of argv_s, which must not grow or change from here until
  // execve. The same holds for env_s and envp, so JOURNAL_STREAM is added before those pointers
  // are taken.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = options.env;
  if (options.journal_stream == JournalStream::stderr_pipe) {
    // The write end is what the child gets as descriptor 2, so an fstat there yields the same pair
    // of numbers.
    env_s.push_back(journal_stream_of(err_pipe[1]));
  } else if (options.journal_stream == JournalStream::stdout_pipe) {
    env_s.push_back(journal_stream_of(out_pipe[1]));
  }
  std::vector<char*> envp;
  envp.reserve(env_s.size() + 1);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  auto binds = options.binds;
  if (options.hosts) binds.emplace_back(hosts, "/etc/hosts");
  if (!options.journal_dir.empty()) binds.emplace_back(options.journal_dir, kJournalDir);
  const std::string netns = options.netns;

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    if (!netns.empty()) {
      // Opened before any mount changes, so the path means what it means to the caller.
      const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0)
        child_fail("entering the network namespace failed");
    }
    if (unshare(CLONE_NEWNS) != 0) child_fail("unshare(CLONE_NEWNS) failed");
    // The new namespace starts with the propagation settings of the old one. If / were still
    // shared, the bind mounts below would show up on the host too.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      child_fail("making / private failed");
    }
    if (mount(settings_dir.c_str(), kSettingsDir, nullptr, MS_BIND, nullptr) != 0) {
      child_fail("bind mount over /etc/tarvolen failed");
    }
    for (auto& [src, dst] : binds) {
      if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        child_fail("extra bind mount failed");
      }
    }
    struct sigaction sa{};
    sa.sa_handler = SIG_DFL;
    // Ignored signals stay ignored across execve, so without this the program would inherit
    // whatever the test runner ignores. The calls for SIGKILL and SIGSTOP fail, which does not
    // matter. The loop must precede the one for ignored_signals, or it would undo it.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &sa, nullptr);
    sa.sa_handler = SIG_IGN;
    for (int sig : options.ignored_signals) sigaction(sig, &sa, nullptr);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve as well; a blocked SIGTERM, say, would never reach the
    // program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull < 0 || dup2(devnull, 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
        dup2(err_pipe[1], 2) < 0) {
      child_fail("redirecting stdio failed");
    }
    execve(argv[0], argv.data(), envp.data());
    child_fail("execve failed");
  }
  // While the parent holds a write end, read cannot report end of file, and pump would never close
  // that pipe.
  close(out_pipe[1]);
  close(err_pipe[1]);
  s.pid_ = pid;
  s.out_fd_ = out_pipe[0];
  s.err_fd_ = err_pipe[0];
  return s;
}

Service::Service(Service&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      dir_(std::move(o.dir_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      ended_(o.ended_),
      wait_status_(o.wait_status_) {
  // A moved-from string has an unspecified value. Cleared, it keeps the destructor of `o` from
  // removing the directory that now belongs to this object.
  o.dir_.clear();
}

Service::~Service() {
  if (pid_ > 0 && !ended_) {
    kill(pid_, SIGKILL);
    // Blocks until the killed process is collected, so no zombie stays behind and the files go
    // only after it has ended.
    reap(true);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
  if (!dir_.empty()) {
    unlink((dir_ + kSettingsSub + "/config.toml").c_str());
    rmdir((dir_ + kSettingsSub).c_str());
    unlink((dir_ + "/hosts").c_str());
    rmdir(dir_.c_str());
  }
}

// Does one poll and at most one read per open pipe. False can mean a timeout, an error or an end
// of file, so callers look at the descriptors to learn whether a pipe is finished.
bool Service::pump(std::chrono::milliseconds wait) {
  pollfd fds[2];
  int n = 0;
  std::string* sinks[2];
  int* owners[2];
  for (auto [fd, sink] : {std::pair{&out_fd_, &out_}, std::pair{&err_fd_, &err_}}) {
    if (*fd < 0) continue;
    fds[n] = {*fd, POLLIN, 0};
    sinks[n] = sink;
    owners[n] = fd;
    ++n;
  }
  if (n == 0) {
    // Keeps the callers' loops from spinning when both pipes are closed but the process still
    // runs.
    std::this_thread::sleep_for(wait);
    return false;
  }
  if (poll(fds, n, static_cast<int>(wait.count())) <= 0) return false;
  bool got_any = false;
  for (int i = 0; i < n; ++i) {
    // POLLHUP alone also leads to a read: that read returns 0, which is how the end of the pipe is
    // noticed.
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buf[65536];
    ssize_t got = read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i]->append(buf, static_cast<std::size_t>(got));
      got_any = true;
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      close(*owners[i]);
      *owners[i] = -1;
    }
  }
  return got_any;
}

bool Service::reap(bool block) {
  // A child can be collected once only; later calls answer from the stored result.
  if (ended_) return true;
  int status = 0;
  pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (r == pid_) {
    ended_ = true;
    wait_status_ = status;
  }
  return ended_;
}

bool Service::wait_for(const Output& ready, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (ready(out_, err_)) return true;
    // The end of the process is not enough, since its last words may still be in the pipes. Only
    // when both are closed is the final text complete, and `ready` gets one last look at it.
    if (reap(false) && out_fd_ < 0 && err_fd_ < 0) return ready(out_, err_);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(20));
  }
}

bool Service::running_after(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reap(false)) return false;
    pump(std::chrono::milliseconds(20));
  }
  return !reap(false);
}

void Service::drain() {
  // One read takes at most 64 KiB, so a fuller pipe needs several rounds.
  while (pump(std::chrono::milliseconds(0))) {
  }
}

void Service::signal(int sig) const {
  if (pid_ > 0 && !ended_) kill(pid_, sig);
}

ServiceResult Service::finish(std::chrono::milliseconds limit) {
  ServiceResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // Fills wait_status_, which the code below decodes.
      reap(true);
      r.timed_out = true;
      break;
    }
    pump(std::chrono::milliseconds(20));
  }
  // Drain what is still in the pipes; a grandchild could hold them, so bound it.
  auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_end) {
    pump(std::chrono::milliseconds(20));
  }
  // A run that was killed at the limit skips this branch and normally reports signal 9, with
  // `exited` false and `status` -1.
  if (!r.timed_out && WIFEXITED(wait_status_)) {
    r.exited = true;
    r.status = WEXITSTATUS(wait_status_);
  } else if (WIFSIGNALED(wait_status_)) {
    r.signal = WTERMSIG(wait_status_);
  }
  r.out = out_;
  r.err = err_;
  return r;
}

ServiceResult run_service(const ServiceOptions& options, std::chrono::milliseconds limit) {
  auto s = Service::start(options);
  if (!s) {
    ServiceResult r;
    // A failed start looks like a run that neither exited nor got a signal: status -1, signal 0
    // and the reason in `err`.
    r.err = s.error();
    return r;
  }
  return s->finish(limit);
}

std::string settings_file(const std::string& port, const std::string& user,
                          const std::string& password, const std::string& database,
                          const std::string& host) {
  // Only the password is a literal string, where a backslash stands for itself. In the other
  // values a backslash or double quote would be read as TOML syntax.
  return "Dbhost = \"" + host + "\"\nDbport = \"" + port + "\"\nDblogin = \"" + user +
         "\"\nDbpass = '" + password + "'\nDbname = \"" + database + "\"\n";
}

bool wait_asleep(Service& s, std::chrono::milliseconds limit) {
  // wait_for tests the condition before it pumps, so it can return with output still unread; hence
  // the drain below.
  if (!s.wait_for([&](const std::string&, const std::string&) { return asleep(s.pid()); }, limit)) {
    return false;
  }
  // Asleep, it writes nothing more: what it wrote before is in the pipes.
  s.drain();
  return true;
}

bool eventually(Service& s, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  bool held = false;
  (void)eventually(
      [&] {
        // Asked before the process is checked, so a condition met just as the service ends still
        // counts. `held` tells that case from a stop caused by the end alone.
        held = done();
        return held || !running(s.pid());
      },
      limit, std::chrono::milliseconds(250),
      [&](std::chrono::milliseconds d) {
        // A condition that never holds turns wait_for into a pause that keeps emptying the pipes.
        s.wait_for([](const std::string&, const std::string&) { return false; }, d);
      });
  return held;
}

}  // namespace gdtest
