// The sd_notify datagram protocol, spoken directly: libsystemd would bring
// its own libraries into the service for one sendto() per pass.
#include "notify.h"

#include <cstdlib>

namespace group_days {

Notifier Notifier::from_environment() {
  Notifier n;
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name != nullptr) n.sender_ = DatagramSender::to(name, DatagramSender::Wait::yes);
  return n;
}

}  // namespace group_days
