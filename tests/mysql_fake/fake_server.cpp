// fake_server.cpp — accept loop and script player of the fake MySQL server.
#include "fake_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fake {
namespace {

using Clock = std::chrono::steady_clock;

// No single step waits longer than this for the client (which may be
// making a 16 MiB packet on a machine busy with other suites).
constexpr std::chrono::seconds kStepLimit{30};
// A stalled exchange must be given up by the client within this.
constexpr std::chrono::seconds kStallLimit{10};
// finish() gives connections this long to end before it stops them.
constexpr std::chrono::milliseconds kFinishGrace{1500};
constexpr std::chrono::milliseconds kPollSlice{20};
constexpr std::size_t kMaxChunk = 0xffffff;

enum class Io { ok, eof, timeout, stopped, error };

const char* io_text(Io io) {
  switch (io) {
    case Io::ok:
      return "ok";
    case Io::eof:
      return "the client closed the connection";
    case Io::timeout:
      return "the client sent nothing in time";
    case Io::stopped:
      return "the server was stopped first";
    case Io::error:
      return "read failed";
  }
  return "?";
}

struct Packet {
  Io io = Io::ok;
  Bytes payload;
  int first_seq = 0;
  int last_seq = 0;
};

}  // namespace

Step expect(std::string what, Check check) {
  return {Step::Kind::expect, std::move(what), std::move(check), {}, false};
}

Step expect_command(std::string what, Check check) {
  return {Step::Kind::expect, std::move(what), std::move(check), {}, true};
}

Step answer(std::string what, Reply reply) {
  Step s{Step::Kind::answer, std::move(what), any_packet(), {}, false};
  s.reply = std::move(reply);
  return s;
}

Step send(Bytes payload) { return {Step::Kind::send, "send", {}, std::move(payload), false}; }

Step send_unless_closed(Bytes payload) {
  Step s = send(std::move(payload));
  s.peer_may_close = true;
  return s;
}

Step send_raw(Bytes wire) { return {Step::Kind::send_raw, "send raw", {}, std::move(wire), false}; }

Step close_connection() { return {Step::Kind::close, "close", {}, {}, false}; }

Step reset_connection() { return {Step::Kind::reset, "reset", {}, {}, false}; }

Step wait_eof() { return {Step::Kind::wait_eof, "wait for the client to close", {}, {}, false}; }

Step stall() { return {Step::Kind::stall, "stall", {}, {}, false}; }

Step gate() { return {Step::Kind::gate, "gate", {}, {}, false}; }

Script slowly(Script s) {
  for (auto& step : s) step.slowly = step.kind == Step::Kind::send;
  return s;
}

Script join(std::initializer_list<Script> parts) {
  Script out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Check any_packet() {
  return [](View) { return std::string(); };
}

Check is_payload(Bytes expected) {
  return [expected = std::move(expected)](View got) {
    if (std::ranges::equal(got, expected)) return std::string();
    return "got [" + hex(got) + "], expected [" + hex(expected) + "]";
  };
}

Check is_query(std::string_view sql) { return is_payload(com_query(sql)); }

Check is_quit() { return is_payload({0x01}); }

class FakeServer::Player {
 public:
  Player(FakeServer& server, std::size_t index, int fd) : server_(server), index_(index), fd_(fd) {}

  void run() {
    const Script& script = server_.scripts_[index_];
    std::string failure;
    for (std::size_t k = 0; k < script.size() && failure.empty() && open_ && !cut_; ++k) {
      if (std::string why = play(script[k]); !why.empty()) {
        failure = "connection " + std::to_string(index_ + 1) + " step " + std::to_string(k + 1) +
                  " (" + script[k].what + "): " + why;
      }
    }
    if (!failure.empty()) server_.fail(failure);
    mark(&Conn::script_done);
    if (open_) {
      if (failure.empty()) keep_until_closed();
      (void)close(fd_);
    }
    mark(&Conn::ended);
  }

 private:
  // One step of the script; "" when it went as written, else what did not.
  std::string play(const Step& step) {
    switch (step.kind) {
      case Step::Kind::expect:
        return expect_packet(step);
      case Step::Kind::answer:
        if (std::string why = expect_packet(step); !why.empty()) return why;
        return send_bytes(frame(step.reply(last_packet())), false, false);
      case Step::Kind::send:
        return send_bytes(frame(step.bytes), step.slowly, step.peer_may_close);
      case Step::Kind::send_raw:
        return send_bytes(step.bytes, false, false);
      case Step::Kind::close:
        hang_up(false);
        return {};
      case Step::Kind::reset:
        hang_up(true);
        return {};
      case Step::Kind::wait_eof:
        return await_eof();
      case Step::Kind::gate:
        return await_gate();
      case Step::Kind::stall:
        return stall();
    }
    return "unknown step";
  }

  // A packet is recorded before it is checked, so that a test can show
  // what the client sent in place of what was expected.
  std::string expect_packet(const Step& step) {
    Packet p = read_packet(Clock::now() + kStepLimit);
    if (p.io != Io::ok) return io_text(p.io);
    {
      std::lock_guard lock(server_.mu_);
      server_.conns_[index_].packets.push_back(p.payload);
    }
    const int want = step.command ? 0 : (seq_ & 0xff);
    if (p.first_seq != want) {
      return "sequence id " + std::to_string(p.first_seq) + ", expected " + std::to_string(want);
    }
    seq_ = p.last_seq + 1;
    return step.check(p.payload);
  }

  Bytes last_packet() const {
    std::lock_guard lock(server_.mu_);
    return server_.conns_[index_].packets.back();
  }

  // A zero linger time makes close() send RST instead of FIN.
  void hang_up(bool reset) {
    if (reset) {
      linger l{1, 0};
      (void)setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    (void)close(fd_);
    open_ = false;
  }

  // A read error counts as the client's close: a reset is one way to close.
  std::string await_eof() {
    std::uint8_t buf[256];
    std::size_t got = 0;
    const Io io = read_some(buf, sizeof buf, Clock::now() + kStepLimit, got);
    if (io == Io::ok) return "the client sent more: " + hex(View(buf, got));
    if (io != Io::eof && io != Io::error) return io_text(io);
    return {};
  }

  std::string await_gate() {
    std::unique_lock lock(server_.mu_);
    if (!server_.cv_.wait_for(lock, kStepLimit,
                              [this] { return server_.gate_open_ || server_.stop_; }) ||
        server_.stop_) {
      return "the test never opened the gate";
    }
    return {};
  }

  // Takes in what comes and answers nothing: the client's stall bound must
  // end the exchange before kStallLimit does.
  std::string stall() {
    const auto until = Clock::now() + kStallLimit;
    std::uint8_t buf[4096];
    std::size_t got = 0;
    Io io = Io::ok;
    while (io == Io::ok) io = read_some(buf, sizeof buf, until, got);
    return io == Io::timeout ? "the client never gave up" : "";
  }

  // Past the script: keep the connection as the client left it until it
  // closes or the server stops; whatever arrives is only recorded.
  void keep_until_closed() {
    std::uint8_t buf[4096];
    std::size_t got = 0;
    Io io = Io::ok;
    while (io == Io::ok) io = read_some(buf, sizeof buf, Clock::now() + std::chrono::hours(1), got);
  }

  void mark(bool Conn::* flag) {
    {
      std::lock_guard lock(server_.mu_);
      server_.conns_[index_].*flag = true;
    }
    server_.cv_.notify_all();
  }

  void note(const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(server_.mu_);
    auto& r = server_.conns_[index_].received;
    r.insert(r.end(), data, data + n);
  }

  // Reads up to n bytes into buf, at least one, waiting until `until`; in
  // slices, so that a stopped server is noticed.
  Io read_some(std::uint8_t* buf, std::size_t n, Clock::time_point until, std::size_t& got) {
    for (;;) {
      if (server_.stop_) return Io::stopped;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Io::timeout;
      pollfd p{fd_, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (r < 0 && errno != EINTR) return Io::error;
      if (r <= 0) continue;
      ssize_t k = recv(fd_, buf, n, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Io::error;
      if (k == 0) return Io::eof;
      note(buf, static_cast<std::size_t>(k));
      got = static_cast<std::size_t>(k);
      return Io::ok;
    }
  }

  Io read_exact(std::uint8_t* buf, std::size_t n, Clock::time_point until) {
    std::size_t done = 0;
    while (done < n) {
      std::size_t got = 0;
      Io io = read_some(buf + done, n - done, until, got);
      if (io != Io::ok) return io;
      done += got;
    }
    return Io::ok;
  }

  // One logical packet: parts of 0xffffff bytes continue into the next.
  Packet read_packet(Clock::time_point until) {
    Packet p;
    for (bool first = true;; first = false) {
      std::uint8_t head[4];
      p.io = read_exact(head, 4, until);
      if (p.io != Io::ok) return p;
      std::size_t len = head[0] | (head[1] << 8) | (head[2] << 16);
      if (first) p.first_seq = head[3];
      p.last_seq = head[3];
      auto at = p.payload.size();
      p.payload.resize(at + len);
      p.io = read_exact(p.payload.data() + at, len, until);
      if (p.io != Io::ok || len < kMaxChunk) return p;
    }
  }

  // Slowly: a byte a write, so that the client meets every split.
  std::string send_bytes(const Bytes& wire, bool slow, bool peer_may_close) {
    std::size_t done = 0;
    while (done < wire.size()) {
      if (slow && done > 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::size_t n = slow ? 1 : wire.size() - done;
      ssize_t k = ::send(fd_, wire.data() + done, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && peer_may_close && (errno == ECONNRESET || errno == EPIPE)) {
        cut_ = true;
        return {};
      }
      if (k <= 0) return std::string("send: ") + std::strerror(errno);
      done += static_cast<std::size_t>(k);
    }
    return {};
  }

  // A payload of 0xffffff bytes or more goes in parts; one that is a whole
  // number of parts ends with an empty one.
  Bytes frame(const Bytes& payload) {
    Bytes wire;
    std::size_t at = 0;
    std::size_t chunk = 0;
    do {
      chunk = std::min(payload.size() - at, kMaxChunk);
      wire.push_back(static_cast<std::uint8_t>(chunk));
      wire.push_back(static_cast<std::uint8_t>(chunk >> 8));
      wire.push_back(static_cast<std::uint8_t>(chunk >> 16));
      wire.push_back(static_cast<std::uint8_t>(seq_++));
      wire.insert(wire.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + chunk));
      at += chunk;
    } while (chunk == kMaxChunk);
    return wire;
  }

  FakeServer& server_;
  std::size_t index_;
  int fd_;
  int seq_ = 0;
  bool open_ = true;
  bool cut_ = false;  // the client closed during a send that allowed it
};

FakeServer::FakeServer(std::vector<Script> scripts)
    : scripts_(std::move(scripts)), conns_(scripts_.size()) {
  listener_ = gdtest::listen_local();
  if (listener_.fd() < 0) {
    fail(std::string("listen: ") + std::strerror(errno));
    return;
  }
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() { finish(); }

void FakeServer::fail(std::string text) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(text));
}

void FakeServer::accept_loop() {
  while (!stop_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    int fd = listener_.accept();
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    auto index = static_cast<std::size_t>(accepted_++);
    if (index >= scripts_.size()) {
      failures_.push_back("connection " + std::to_string(index + 1) +
                          " was opened, the test expected only " + std::to_string(scripts_.size()));
      (void)close(fd);
      continue;
    }
    threads_.emplace_back([this, index, fd] { Player(*this, index, fd).run(); });
  }
}

void FakeServer::finish() {
  if (finished_) return;
  finished_ = true;
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kFinishGrace, [this] {
      for (std::size_t i = 0; i < static_cast<std::size_t>(accepted_) && i < conns_.size(); ++i) {
        if (!conns_[i].ended) return false;
      }
      return true;
    });
  }
  stop_ = true;
  cv_.notify_all();
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
}

void FakeServer::open_gate() {
  {
    std::lock_guard lock(mu_);
    gate_open_ = true;
  }
  cv_.notify_all();
}

bool FakeServer::wait_script_done(std::size_t i, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (i >= conns_.size()) return false;
  return cv_.wait_for(lock, limit, [&] { return conns_[i].script_done; });
}

int FakeServer::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::vector<std::string> FakeServer::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::string FakeServer::failure_text() const {
  std::string out;
  for (const auto& f : failures()) out += f + "\n";
  return out;
}

Bytes FakeServer::received(std::size_t i) const {
  std::lock_guard lock(mu_);
  return i < conns_.size() ? conns_[i].received : Bytes{};
}

std::vector<Bytes> FakeServer::packets(std::size_t i) const {
  std::lock_guard lock(mu_);
  return i < conns_.size() ? conns_[i].packets : std::vector<Bytes>{};
}

}  // namespace fake
