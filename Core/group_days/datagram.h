// One unix datagram socket and the address it sends to: how the service
// speaks to the service manager and to the journal, neither of which answers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "fileio.h"

namespace group_days {

class DatagramSender {
 public:
  // Whether a send may wait for room at the receiver.
  enum class Wait : bool { yes, no };

  DatagramSender() = default;
  // A socket for `name`: a path, or an abstract name after '@'. None for a
  // name of neither kind, for one too long for an address, or when no
  // socket can be made.
  static DatagramSender to(std::string_view name, Wait wait);

  bool active() const { return static_cast<bool>(fd_); }
  // One datagram; the caller drops a failure, so none is given back.
  void send(std::string_view datagram) const;

 private:
  fileio::Fd fd_;
  sockaddr_un to_{};
  socklen_t to_len_ = 0;
  int flags_ = 0;
};

}  // namespace group_days
