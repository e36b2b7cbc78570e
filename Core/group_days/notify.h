// Tells the service manager how the service is doing, over the datagram
// socket that systemd names in NOTIFY_SOCKET; nothing at all without it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "fileio.h"

namespace group_days {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET once: a path, or an abstract name after '@'.
  static Notifier from_environment();

  bool active() const { return static_cast<bool>(fd_); }
  // One datagram such as "READY=1" or "STATUS=..."; a failure is dropped,
  // since the service manager's view must never stop a pass.
  void send(std::string_view message) const;

 private:
  fileio::Fd fd_;
  sockaddr_un to_{};
  socklen_t to_len_ = 0;
};

}  // namespace group_days
