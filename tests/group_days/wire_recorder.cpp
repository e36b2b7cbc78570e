// Recording relay for the client's query commands.
#include "wire_recorder.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "loopback.h"

namespace gdtest {

WireRecorder::WireRecorder(const std::string& server_port) : server_port_(server_port) {
  if (pipe(stop_pipe_) != 0) return;
  Listener l = listen_local();
  listen_fd_ = l.fd;
  if (listen_fd_ < 0) return;
  port_ = std::move(l.port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

WireRecorder::~WireRecorder() {
  if (stop_pipe_[1] >= 0) {
    const char c = 'x';
    (void)!write(stop_pipe_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (const int fd : stop_pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::vector<std::string> WireRecorder::queries() {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

void WireRecorder::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_local(server_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    threads_.emplace_back([this, client, server] { relay(client, server); });
  }
}

void WireRecorder::relay(int client, int server) {
  std::string pending;  // client bytes not yet split into whole packets
  char buf[65536];
  for (;;) {
    const bool hold = hold_;
    // A negative descriptor takes the server out of the poll altogether.
    pollfd fds[3] = {
        {client, POLLIN, 0}, {hold ? -1 : server, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 3, hold ? 50 : -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = recv(client, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(server, buf, static_cast<std::size_t>(n))) break;
      pending.append(buf, static_cast<std::size_t>(n));
      scan(pending);
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(server, buf, sizeof buf, 0);
      if (n <= 0 || !send_all(client, buf, static_cast<std::size_t>(n))) break;
    }
  }
  close(client);
  close(server);
}

// Client packets: 3-byte little-endian payload length, 1-byte sequence
// number, payload. A command starts a new sequence (number 0); a query
// command's payload is the byte 0x03 and then the statement text.
void WireRecorder::scan(std::string& pending) {
  for (;;) {
    if (pending.size() < 4) return;
    const auto* h = reinterpret_cast<const unsigned char*>(pending.data());
    const std::size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
    if (pending.size() < 4 + len) return;
    if (h[3] == 0 && len > 0 && h[4] == 0x03) {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(pending.substr(5, len - 1));
    }
    pending.erase(0, 4 + len);
  }
}

}  // namespace gdtest
