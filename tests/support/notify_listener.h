// The service manager's end of NOTIFY_SOCKET: a datagram socket of the
// test's own, in a fresh directory.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service.h"

namespace gdtest {

class NotifyListener {
 public:
  NotifyListener();
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Empty when the socket could not be made.
  const std::string& path() const { return path_; }
  // The next datagram, collecting the service's output meanwhile.
  std::optional<std::string> next(Service& s);
  // The datagrams that have come and not been read yet.
  std::vector<std::string> drain();

 private:
  std::optional<std::string> receive();

  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace gdtest
