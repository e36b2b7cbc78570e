// The sd_notify datagram protocol, spoken directly: libsystemd would bring
// its own libraries into the service for one sendto() per pass.
#include "notify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace group_days {

Notifier Notifier::from_environment() {
  Notifier n;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr) return n;
  const std::string_view path(name);
  if (path.size() < 2 || path.size() >= sizeof n.to_.sun_path ||
      (path.front() != '/' && path.front() != '@')) {
    return n;
  }
  n.to_.sun_family = AF_UNIX;
  std::memcpy(n.to_.sun_path, path.data(), path.size());
  if (path.front() == '@') n.to_.sun_path[0] = '\0';
  n.to_len_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  n.fd_ = fileio::Fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return n;
}

void Notifier::send(std::string_view message) const {
  if (!fd_) return;
  (void)::sendto(fd_.get(), message.data(), message.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to_), to_len_);
}

}  // namespace group_days
