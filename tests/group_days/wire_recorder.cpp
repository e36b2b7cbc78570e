// Recording the client's query commands as they pass the relay.
#include "wire_recorder.h"

#include <cstddef>
#include <cstdint>

namespace gdtest {

WireRecorder::WireRecorder(const std::string& server_port) : relay_(server_port, hooks()) {}

Relay::Hooks WireRecorder::hooks() {
  Relay::Hooks h;
  h.on_bytes = [this](int conn, Relay::From from, std::string_view bytes) {
    if (from == Relay::From::client) scan(conn, bytes);
  };
  h.server_allowance = [this](int) { return hold_ ? std::size_t{0} : SIZE_MAX; };
  return h;
}

std::vector<std::string> WireRecorder::queries() {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

void WireRecorder::hold_server_replies(bool hold) {
  hold_ = hold;
  relay_.wake();
}

// Client packets: 3-byte little-endian payload length, 1-byte sequence
// number, payload. A command starts a new sequence (number 0); a query
// command's payload is the byte 0x03 and then the statement text.
void WireRecorder::scan(int conn, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string& pending = pending_[conn];
  pending.append(bytes);
  for (;;) {
    if (pending.size() < 4) return;
    const auto* h = reinterpret_cast<const unsigned char*>(pending.data());
    const std::size_t len = h[0] | (h[1] << 8) | (h[2] << 16);
    if (pending.size() < 4 + len) return;
    if (h[3] == 0 && len > 0 && h[4] == 0x03) queries_.push_back(pending.substr(5, len - 1));
    pending.erase(0, 4 + len);
  }
}

}  // namespace gdtest
