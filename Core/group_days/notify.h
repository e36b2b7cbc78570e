// Tells the service manager how the service is doing, over the datagram
// socket that systemd names in NOTIFY_SOCKET; nothing at all without it.
#pragma once

#include <string_view>

#include "datagram.h"

namespace group_days {

class Notifier {
 public:
  // Reads NOTIFY_SOCKET once: a path, or an abstract name after '@'.
  static Notifier from_environment();

  bool active() const { return sender_.active(); }
  // One datagram such as "READY=1" or "STATUS=..."; a failure is dropped,
  // since the service manager's view must never stop a pass.
  void send(std::string_view message) const { sender_.send(message); }

 private:
  DatagramSender sender_;
};

}  // namespace group_days
