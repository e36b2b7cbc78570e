// Fuzz entry: every packet parser of the client on the same arbitrary bytes,
// and the packet framing on them as a byte stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "chunked_wire.h"
#include "protocol/auth.h"
#include "protocol/frames.h"
#include "protocol/protocol.h"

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
  std::vector<mysql::Value> row(payload.empty() ? 0 : payload[0] % 16);
  if (p::parse_row(payload, row)) {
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
  gdtest::ChunkedWire wire(decoder, input, 1 + (size > 0 ? data[0] : 0));
  for (int packets = 0; packets < 64; ++packets) {
    const auto next = wire.next(seq);
    if (!next || !next->has_value()) break;
    parse_all(next->value_or(p::Bytes{}));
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
