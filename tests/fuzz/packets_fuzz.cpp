// Fuzz entry: every packet parser of the client on the same arbitrary bytes,
// and the packet framing on them as a byte stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "auth.h"
#include "frames.h"
#include "protocol.h"

namespace {

namespace p = mysql::protocol;

void check_views(p::Bytes payload, std::string_view v) {
  // Every view a parser gives must lie inside the payload it was given.
  if (v.empty()) return;
  const auto* b = reinterpret_cast<const char*>(payload.data());
  if (v.data() < b || v.data() + v.size() > b + payload.size()) std::abort();
}

// What a parser accepts must be the kind of packet it parses.
void parse_all(p::Bytes payload) {
  const std::uint8_t first = payload.empty() ? 0 : payload[0];
  if (const auto g = p::parse_greeting(payload)) {
    if (g->protocol_version < 10 || (g->capabilities & p::kClientProtocol41) == 0) std::abort();
  }
  if (p::parse_ok(payload) && first != 0x00) std::abort();
  if (p::parse_eof(payload) && !p::is_eof(payload)) std::abort();
  if (const auto a = p::parse_answer(payload)) {
    if (a->kind == p::AnswerKind::result_set && a->columns == 0) std::abort();
  }
  if (p::parse_auth_switch(payload) && first != 0xfe) std::abort();
  const mysql::Error e = p::parse_err(payload);
  if (e.kind == mysql::ErrorKind::server && first != 0xff) std::abort();
  if (const auto c = p::parse_column(payload)) {
    check_views(payload, c->schema);
    check_views(payload, c->table);
    check_views(payload, c->name);
  }
  std::vector<mysql::Value> row;
  const std::size_t columns = payload.empty() ? 0 : payload[0] % 16;
  if (p::parse_row(payload, columns, row)) {
    if (row.size() != columns) std::abort();
    for (const auto& v : row) {
      if (v) check_views(payload, *v);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const p::Bytes input(data, size);
  parse_all(input);

  // The same bytes as a stream of packets, as the connection reads them,
  // arriving in pieces of a size the input chooses.
  p::FrameDecoder decoder;
  std::uint8_t seq = size > 3 ? data[3] : 0;
  const std::size_t chunk = 1 + (size > 0 ? data[0] : 0);
  std::size_t pos = 0;
  for (int packets = 0; packets < 64;) {
    const auto next = decoder.next(seq);
    if (!next) break;
    if (next->has_value()) {
      parse_all(next->value_or(p::Bytes{}));
      ++packets;
      continue;
    }
    if (pos == size) break;
    const std::span<std::uint8_t> room = decoder.space();
    if (room.empty()) std::abort();
    const std::size_t n = std::min({chunk, room.size(), size - pos});
    std::memcpy(room.data(), data + pos, n);
    decoder.commit(n);
    pos += n;
  }

  // A server's public key is outside input too.
  constexpr std::string_view kPem = "-----BEGIN";
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text.starts_with(kPem)) {
    const std::uint8_t secret[] = {'p', 'w', 0};
    const auto sealed = mysql::auth::rsa_encrypt(text, secret);
    if (sealed && sealed->size() < sizeof secret) std::abort();
  }
  return 0;
}
