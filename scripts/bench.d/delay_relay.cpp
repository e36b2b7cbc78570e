// delay_relay: the bench's own round trip on loopback. Listens on
// 127.0.0.1 (a free port, printed on standard output), forwards each
// connection to 127.0.0.1:PORT, and holds every byte DELAY_US microseconds
// in each direction before passing it on, so that a round trip costs twice
// that. Runs until killed.
//   delay_relay PORT DELAY_US
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Chunk {
  timespec due;
  std::vector<char> bytes;  // empty: the source closed
};

// One direction: a reader stamps what it reads, a writer passes it on when due.
struct Direction {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> chunks;
};

timespec later(timespec t, long us) {
  t.tv_nsec += us * 1000;
  t.tv_sec += t.tv_nsec / 1000000000;
  t.tv_nsec %= 1000000000;
  return t;
}

void read_side(int from, Direction& d, long delay_us) {
  std::vector<char> buf(std::size_t{64} * 1024);
  while (true) {
    const ssize_t n = read(from, buf.data(), buf.size());
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    Chunk c{later(now, delay_us), {}};
    if (n > 0) c.bytes.assign(buf.data(), buf.data() + n);
    {
      const std::lock_guard lock(d.mu);
      d.chunks.push_back(std::move(c));
    }
    d.cv.notify_one();
    if (n <= 0) return;
  }
}

void write_side(int to, Direction& d) {
  while (true) {
    Chunk c;
    {
      std::unique_lock lock(d.mu);
      d.cv.wait(lock, [&] { return !d.chunks.empty(); });
      c = std::move(d.chunks.front());
      d.chunks.pop_front();
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &c.due, nullptr) != 0) {
    }
    if (c.bytes.empty()) {
      shutdown(to, SHUT_WR);
      return;
    }
    for (std::size_t off = 0; off < c.bytes.size();) {
      const ssize_t n = write(to, c.bytes.data() + off, c.bytes.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
}

int connect_to(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

void relay(int client, int port, long delay_us) {
  const int server = connect_to(port);
  if (server < 0) {
    close(client);
    return;
  }
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Direction up;
  Direction down;
  std::thread t1(read_side, client, std::ref(up), delay_us);
  std::thread t2(write_side, server, std::ref(up));
  std::thread t3(read_side, server, std::ref(down), delay_us);
  std::thread t4(write_side, client, std::ref(down));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  close(client);
  close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay_relay PORT DELAY_US\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long delay_us = std::atol(argv[2]);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len)) {
    std::perror("delay_relay");
    return 1;
  }
  std::printf("%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  while (true) {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(relay, client, port, delay_us).detach();
  }
}
