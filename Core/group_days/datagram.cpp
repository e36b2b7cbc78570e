// The sendto() that the notification and the journal's native protocol
// both are.
#include "datagram.h"

#include <cstddef>
#include <cstring>

namespace group_days {

DatagramSender DatagramSender::to(std::string_view name, Wait wait) {
  DatagramSender d;
  if (name.size() < 2 || name.size() >= sizeof d.to_.sun_path ||
      (name.front() != '/' && name.front() != '@')) {
    return d;
  }
  d.to_.sun_family = AF_UNIX;
  std::memcpy(d.to_.sun_path, name.data(), name.size());
  if (name.front() == '@') d.to_.sun_path[0] = '\0';
  d.to_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  const bool never_waits = wait == Wait::no;
  d.flags_ = MSG_NOSIGNAL | (never_waits ? MSG_DONTWAIT : 0);
  d.fd_ = fileio::Fd(
      ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | (never_waits ? SOCK_NONBLOCK : 0), 0));
  return d;
}

void DatagramSender::send(std::string_view datagram) const {
  if (!fd_) return;
  (void)::sendto(fd_.get(), datagram.data(), datagram.size(), flags_,
                 reinterpret_cast<const sockaddr*>(&to_), to_len_);
}

}  // namespace group_days
