// wire.cpp — packet payloads, scrambles and the RSA key of the fake server.
#include "wire.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace fake {
namespace {

void put_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void put_nul_text(Bytes& out, std::string_view s) {
  put_text(out, s);
  out.push_back(0);
}

void put_lenenc_text(Bytes& out, std::string_view s) {
  put_lenenc(out, s.size());
  put_text(out, s);
}

Bytes digest(const EVP_MD* md, View data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

Bytes concat(View a, View b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes xor_bytes(View a, View b) {
  Bytes out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] ^ b[i % b.size()];
  return out;
}

// Checked little-endian reads over a payload; `ok` turns false on overrun.
struct Reader {
  View in;
  std::size_t pos = 0;
  bool ok = true;

  std::uint64_t uint(std::size_t n) {
    if (in.size() - pos < n) {
      ok = false;
      pos = in.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[pos + i]} << (8 * i);
    pos += n;
    return v;
  }
  Bytes take(std::size_t n) {
    if (in.size() - pos < n) {
      ok = false;
      pos = in.size();
      return {};
    }
    Bytes out(in.begin() + static_cast<std::ptrdiff_t>(pos),
              in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
  }
  std::string nul_text() {
    for (std::size_t i = pos; i < in.size(); ++i) {
      if (in[i] != 0) continue;
      std::string s(reinterpret_cast<const char*>(in.data()) + pos, i - pos);
      pos = i + 1;
      return s;
    }
    ok = false;
    pos = in.size();
    return {};
  }
  std::uint64_t lenenc() {
    auto first = uint(1);
    if (first < 0xfb) return first;
    if (first == 0xfc) return uint(2);
    if (first == 0xfd) return uint(3);
    if (first == 0xfe) return uint(8);
    ok = false;
    return 0;
  }
  bool at_end() const { return pos == in.size(); }
};

}  // namespace

std::string as_text(View bytes) { return {bytes.begin(), bytes.end()}; }

Bytes as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string hex(View bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

bool contains(View haystack, std::string_view needle) {
  if (needle.empty()) return true;
  auto text = as_text(haystack);
  return text.find(needle) != std::string::npos;
}

std::string challenge(std::uint8_t seed) {
  std::string c(20, '\0');
  // Spread over the whole byte range, high bit included, never 0.
  for (std::size_t i = 0; i < c.size(); ++i) {
    c[i] = static_cast<char>(1 + ((std::size_t{seed} * 71 + i * 37) % 255));
  }
  return c;
}

void put_lenenc(Bytes& out, std::uint64_t n) {
  if (n < 0xfb) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfc);
    put_u16(out, static_cast<std::uint16_t>(n));
  } else if (n <= 0xffffff) {
    out.push_back(0xfd);
    for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  } else {
    out.push_back(0xfe);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  }
}

// protocol<1>, version<NUL>, thread id<4>, challenge[0,8), 0, caps low<2>,
// charset<1>, status<2>, caps high<2>, challenge length<1> (0 without
// plugin auth), reserved[10], challenge[8,20) + NUL, plugin name<NUL>.
Bytes greeting(const Greeting& g) {
  Bytes out;
  out.push_back(g.protocol);
  put_nul_text(out, "10.11.6-MariaDB-fake");
  put_u32(out, 42);
  put_text(out, std::string_view(g.challenge).substr(0, 8));
  out.push_back(0);
  put_u16(out, static_cast<std::uint16_t>(g.caps));
  out.push_back(45);  // utf8mb4_general_ci
  put_u16(out, kAutocommit);
  put_u16(out, static_cast<std::uint16_t>(g.caps >> 16));
  out.push_back((g.caps & kPluginAuth) != 0 ? static_cast<std::uint8_t>(g.challenge.size() + 1)
                                            : 0);
  out.insert(out.end(), 10, 0);
  put_nul_text(out, std::string_view(g.challenge).substr(8));
  if ((g.caps & kPluginAuth) != 0) put_nul_text(out, g.plugin);
  return out;
}

Bytes greeting_v9() {
  Bytes out;
  out.push_back(9);
  put_nul_text(out, "3.20.32-fake");
  put_u32(out, 7);
  put_nul_text(out, "abcdefgh");
  return out;
}

// 0x00, affected rows<lenenc>, last insert id<lenenc>, status<2>, warnings<2>.
Bytes ok(std::uint64_t affected, std::uint16_t status) {
  Bytes out{0x00};
  put_lenenc(out, affected);
  put_lenenc(out, 0);
  put_u16(out, status);
  put_u16(out, 0);
  return out;
}

// 0xff, code<2>, ['#', state<5>], message<EOF>.
Bytes err(std::uint16_t code, std::string_view state, std::string_view message) {
  Bytes out{0xff};
  put_u16(out, code);
  if (!state.empty()) {
    out.push_back('#');
    put_text(out, state);
  }
  put_text(out, message);
  return out;
}

// 0xfe, warnings<2>, status<2>.
Bytes eof(std::uint16_t status) {
  Bytes out{0xfe};
  put_u16(out, 0);
  put_u16(out, status);
  return out;
}

Bytes column_count(std::uint64_t n) {
  Bytes out;
  put_lenenc(out, n);
  return out;
}

// Protocol::ColumnDefinition41 of a VARCHAR column.
Bytes column(std::string_view name) {
  Bytes out;
  put_lenenc_text(out, "def");
  put_lenenc_text(out, "fake");
  put_lenenc_text(out, "t");
  put_lenenc_text(out, "t");
  put_lenenc_text(out, name);
  put_lenenc_text(out, name);
  out.push_back(0x0c);
  put_u16(out, 33);
  put_u32(out, 255);
  out.push_back(0xfd);  // VAR_STRING
  put_u16(out, 0);
  out.push_back(0);
  put_u16(out, 0);
  return out;
}

// Text row: each value a length-encoded string, NULL as 0xfb.
Bytes row(const std::vector<std::optional<std::string>>& values) {
  Bytes out;
  for (const auto& v : values) {
    if (!v) {
      out.push_back(0xfb);
      continue;
    }
    put_lenenc_text(out, *v);
  }
  return out;
}

// 0xfe, plugin name<NUL>, plugin data<EOF>.
Bytes auth_switch(std::string_view plugin, std::string_view data) {
  Bytes out{0xfe};
  put_nul_text(out, plugin);
  put_text(out, data);
  return out;
}

Bytes auth_more(std::string_view data) {
  Bytes out{0x01};
  put_text(out, data);
  return out;
}

Bytes local_infile(std::string_view file) {
  Bytes out{0xfb};
  put_text(out, file);
  return out;
}

Bytes com_query(std::string_view sql) {
  Bytes out{0x03};
  put_text(out, sql);
  return out;
}

// caps<4>, max packet<4>, charset<1>, filler[23], user<NUL>, auth response
// (lenenc, or length<1> with secure connection, else NUL-ended), database<NUL>
// with connect-with-db, plugin<NUL> with plugin auth, attributes with
// connect attrs (taken as the rest).
std::expected<HandshakeResponse, std::string> parse_handshake_response(View payload) {
  Reader in{payload};
  HandshakeResponse r;
  r.caps = static_cast<std::uint32_t>(in.uint(4));
  r.max_packet = static_cast<std::uint32_t>(in.uint(4));
  r.charset = static_cast<std::uint8_t>(in.uint(1));
  auto filler = in.take(23);
  r.filler_zero = in.ok;
  for (auto b : filler) r.filler_zero = r.filler_zero && b == 0;
  r.user = in.nul_text();
  if ((r.caps & kPluginAuthLenencData) != 0) {
    r.auth = in.take(in.lenenc());
  } else if ((r.caps & kSecureConnection) != 0) {
    r.auth = in.take(in.uint(1));
  } else {
    r.auth = as_bytes(in.nul_text());
  }
  if ((r.caps & kConnectWithDb) != 0) r.database = in.nul_text();
  if ((r.caps & kPluginAuth) != 0) r.plugin = in.nul_text();
  if ((r.caps & kConnectAttrs) != 0) in.pos = payload.size();
  if (!in.ok) return std::unexpected("handshake response cut short: " + hex(payload));
  if (!in.at_end()) return std::unexpected("handshake response has extra bytes: " + hex(payload));
  return r;
}

Bytes native_scramble(std::string_view password, std::string_view challenge) {
  if (password.empty()) return {};
  auto h1 = digest(EVP_sha1(), as_bytes(password));
  auto h2 = digest(EVP_sha1(), h1);
  auto h3 = digest(EVP_sha1(), concat(as_bytes(challenge), h2));
  return xor_bytes(h1, h3);
}

Bytes sha2_scramble(std::string_view password, std::string_view challenge) {
  if (password.empty()) return {};
  auto h1 = digest(EVP_sha256(), as_bytes(password));
  auto h2 = digest(EVP_sha256(), h1);
  auto h3 = digest(EVP_sha256(), concat(h2, as_bytes(challenge)));
  return xor_bytes(h1, h3);
}

Bytes xor_with_challenge(std::string_view password, std::string_view challenge) {
  Bytes plain = as_bytes(password);
  plain.push_back(0);
  return xor_bytes(plain, as_bytes(challenge));
}

struct RsaKey::Impl {
  EVP_PKEY* key = nullptr;
  ~Impl() { EVP_PKEY_free(key); }
};

RsaKey::RsaKey() : impl_(std::make_shared<Impl>()) {
  impl_->key = EVP_RSA_gen(2048);
  if (impl_->key == nullptr) return;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), impl_->key) != 1) return;
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  if (n > 0) pem_.assign(data, static_cast<std::size_t>(n));
}

const RsaKey& RsaKey::shared() {
  static const RsaKey key;
  return key;
}

std::optional<Bytes> RsaKey::decrypt(View cipher) const {
  if (impl_->key == nullptr) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(impl_->key, nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1) {
    return std::nullopt;
  }
  std::size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, cipher.data(), cipher.size()) != 1) {
    return std::nullopt;
  }
  Bytes plain(n);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, cipher.data(), cipher.size()) != 1) {
    return std::nullopt;
  }
  plain.resize(n);
  return plain;
}

}  // namespace fake
