// A bound datagram socket, read without blocking.
#include "notify_listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace gdtest {

// Binds a Unix datagram socket in a fresh temporary directory and hands out the datagrams that
// reach it. A failed bind clears path_ but keeps dir_, so the destructor still removes the
// directory. receive() never blocks, which lets drain() empty the queue and next() try again while
// the service runs.
NotifyListener::NotifyListener(const std::string& name) {
  char dir[] = "/tmp/gd-notify-XXXXXX";
  if (mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  path_ = dir_ + "/" + name;
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) path_.clear();
}

NotifyListener::~NotifyListener() {
  if (fd_ >= 0) close(fd_);
  // The socket file goes first, as rmdir removes only an empty directory.
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

std::optional<std::string> NotifyListener::receive() {
  // Room for a journal entry, whose message alone may take 2 KiB.
  std::array<char, 16384> buf{};
  const ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
  // An empty queue ends up here too; a datagram of length 0 is an empty string instead.
  if (n < 0) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> NotifyListener::next(Service& s) {
  std::optional<std::string> got;
  s.wait_for(
      [&](const std::string&, const std::string&) {
        got = receive();
        return got.has_value();
      },
      std::chrono::seconds(30));
  return got;
}

std::vector<std::string> NotifyListener::drain() {
  std::vector<std::string> all;
  while (auto got = receive()) all.push_back(std::move(*got));
  return all;
}

}  // namespace gdtest
