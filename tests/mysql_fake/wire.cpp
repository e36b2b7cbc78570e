// wire.cpp — the client's packets read, scrambles and the RSA key of the fake server.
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

bool contains(View haystack, std::string_view needle) {
  if (needle.empty()) return true;
  auto text = as_text(haystack);
  return text.find(needle) != std::string::npos;
}

Bytes com_query(std::string_view sql) {
  Bytes out = as_bytes(sql);
  out.insert(out.begin(), 0x03);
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
