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

// No single step waits longer than this for the client.
constexpr std::chrono::seconds kStepLimit{5};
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

Step send(Bytes payload) { return {Step::Kind::send, "send", {}, std::move(payload), false}; }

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

FakeServer::FakeServer(std::vector<Script> scripts)
    : scripts_(std::move(scripts)), conns_(scripts_.size()) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    fail(std::string("socket: ") + std::strerror(errno));
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    fail(std::string("listen: ") + std::strerror(errno));
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeServer::~FakeServer() {
  finish();
  if (listen_fd_ >= 0) (void)close(listen_fd_);
}

void FakeServer::fail(std::string text) {
  std::lock_guard lock(mu_);
  failures_.push_back(std::move(text));
}

void FakeServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(kPollSlice.count())) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    auto index = static_cast<std::size_t>(accepted_++);
    if (index >= scripts_.size()) {
      failures_.push_back("connection " + std::to_string(index + 1) +
                          " was opened, the test expected only " + std::to_string(scripts_.size()));
      (void)close(fd);
      continue;
    }
    threads_.emplace_back([this, index, fd] { play(index, fd); });
  }
}

void FakeServer::play(std::size_t index, int fd) {
  int seq = 0;
  bool open = true;

  auto note = [&](const std::uint8_t* data, std::size_t n) {
    std::lock_guard lock(mu_);
    auto& r = conns_[index].received;
    r.insert(r.end(), data, data + n);
  };
  // Reads up to n bytes into buf, at least one, waiting until `until`.
  auto read_some = [&](std::uint8_t* buf, std::size_t n, Clock::time_point until,
                       std::size_t& got) {
    for (;;) {
      if (stop_) return Io::stopped;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Io::timeout;
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(std::min(left, kPollSlice).count()));
      if (r < 0 && errno != EINTR) return Io::error;
      if (r <= 0) continue;
      ssize_t k = recv(fd, buf, n, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Io::error;
      if (k == 0) return Io::eof;
      note(buf, static_cast<std::size_t>(k));
      got = static_cast<std::size_t>(k);
      return Io::ok;
    }
  };
  auto read_exact = [&](std::uint8_t* buf, std::size_t n, Clock::time_point until) {
    std::size_t done = 0;
    while (done < n) {
      std::size_t got = 0;
      Io io = read_some(buf + done, n - done, until, got);
      if (io != Io::ok) return io;
      done += got;
    }
    return Io::ok;
  };
  // One logical packet: parts of 0xffffff bytes continue into the next.
  auto read_packet = [&](Clock::time_point until) {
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
  };
  auto send_bytes = [&](const Bytes& wire, bool slow) {
    std::size_t done = 0;
    while (done < wire.size()) {
      if (slow && done > 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
      std::size_t n = slow ? 1 : wire.size() - done;
      ssize_t k = ::send(fd, wire.data() + done, n, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return std::string("send: ") + std::strerror(errno);
      done += static_cast<std::size_t>(k);
    }
    return std::string();
  };
  auto frame = [&](const Bytes& payload) {
    Bytes wire;
    std::size_t at = 0;
    std::size_t chunk = 0;
    do {
      chunk = std::min(payload.size() - at, kMaxChunk);
      wire.push_back(static_cast<std::uint8_t>(chunk));
      wire.push_back(static_cast<std::uint8_t>(chunk >> 8));
      wire.push_back(static_cast<std::uint8_t>(chunk >> 16));
      wire.push_back(static_cast<std::uint8_t>(seq++));
      wire.insert(wire.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                  payload.begin() + static_cast<std::ptrdiff_t>(at + chunk));
      at += chunk;
    } while (chunk == kMaxChunk);
    return wire;
  };

  const Script& script = scripts_[index];
  std::string failure;
  for (std::size_t k = 0; k < script.size() && failure.empty() && open; ++k) {
    const Step& step = script[k];
    std::string where = "connection " + std::to_string(index + 1) + " step " +
                        std::to_string(k + 1) + " (" + step.what + "): ";
    switch (step.kind) {
      case Step::Kind::expect: {
        Packet p = read_packet(Clock::now() + kStepLimit);
        if (p.io != Io::ok) {
          failure = where + io_text(p.io);
          break;
        }
        {
          std::lock_guard lock(mu_);
          conns_[index].packets.push_back(p.payload);
        }
        int want = step.command ? 0 : (seq & 0xff);
        if (p.first_seq != want) {
          failure = where + "sequence id " + std::to_string(p.first_seq) + ", expected " +
                    std::to_string(want);
          break;
        }
        seq = p.last_seq + 1;
        if (std::string why = step.check(p.payload); !why.empty()) failure = where + why;
        break;
      }
      case Step::Kind::send:
        if (std::string why = send_bytes(frame(step.bytes), step.slowly); !why.empty()) {
          failure = where + why;
        }
        break;
      case Step::Kind::send_raw:
        if (std::string why = send_bytes(step.bytes, false); !why.empty()) failure = where + why;
        break;
      case Step::Kind::reset: {
        linger l{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        (void)close(fd);
        open = false;
        break;
      }
      case Step::Kind::close:
        (void)close(fd);
        open = false;
        break;
      case Step::Kind::wait_eof: {
        std::uint8_t buf[256];
        std::size_t got = 0;
        Io io = read_some(buf, sizeof buf, Clock::now() + kStepLimit, got);
        if (io == Io::ok) {
          failure = where + "the client sent more: " + hex(View(buf, got));
        } else if (io != Io::eof && io != Io::error) {
          failure = where + io_text(io);
        }
        break;
      }
      case Step::Kind::gate: {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kStepLimit, [this] { return gate_open_ || stop_; }) || stop_) {
          failure = where + "the test never opened the gate";
        }
        break;
      }
      case Step::Kind::stall: {
        auto until = Clock::now() + kStallLimit;
        std::uint8_t buf[4096];
        std::size_t got = 0;
        Io io = Io::ok;
        while (io == Io::ok) io = read_some(buf, sizeof buf, until, got);
        if (io == Io::timeout) failure = where + "the client never gave up";
        break;
      }
    }
  }
  if (!failure.empty()) fail(failure);
  {
    std::lock_guard lock(mu_);
    conns_[index].script_done = true;
  }
  cv_.notify_all();
  // Past the script: keep the connection as the client left it until it
  // closes or the server stops; whatever arrives is only recorded.
  if (open) {
    std::uint8_t buf[4096];
    std::size_t got = 0;
    Io io = Io::ok;
    if (failure.empty()) {
      while (io == Io::ok)
        io = read_some(buf, sizeof buf, Clock::now() + std::chrono::hours(1), got);
    }
    (void)close(fd);
  }
  {
    std::lock_guard lock(mu_);
    conns_[index].ended = true;
  }
  cv_.notify_all();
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
