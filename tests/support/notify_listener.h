// A datagram socket of the test's own, in a fresh directory: the service
// manager's end of NOTIFY_SOCKET, or, bound over the journal's directory
// (ServiceOptions::journal_dir), journald's.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "service.h"

namespace gdtest {

class NotifyListener {
 public:
  // The socket's file name in its directory.
  explicit NotifyListener(const std::string& name = "notify");
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  // Empty when the socket could not be made.
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }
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
