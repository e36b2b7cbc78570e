// TCP on 127.0.0.1 for the relays and fake servers of the tests.
#pragma once

#include <cstddef>
#include <string>

namespace gdtest {

// A socket listening on a free 127.0.0.1 port; -1 when that failed.
struct Listener {
  int fd = -1;
  std::string port;
};
Listener listen_local();

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_local(const std::string& port);

// All `n` bytes, or false; a peer that has gone gives false, not SIGPIPE.
bool send_all(int fd, const char* p, std::size_t n);

}  // namespace gdtest
