// auth.cpp: password scrambles and RSA encryption for the login methods.
#include "protocol/auth.h"

#include "mysql_setup.h"
#include "protocol/errors.h"
#include "protocol/openssl_texts.h"

// The scrambles use the low-level digests, deprecated in OpenSSL 3 but kept
// in its ABI. Through EVP, even with each digest fetched once and one context
// for a scramble's three hashes, the first fetch sets up the provider layer:
// on Debian 12 that raised the service's peak RSS after a pass from 5.0 to
// 7.0 MiB and its private memory by 136 KiB, and made the first connection
// (login and a select) cost 5.4 million instructions instead of 0.1 million.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <memory>
#include <string>

namespace mysql::auth {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

// A libcrypto failure as an error naming the call and libcrypto's reason.
// The reason texts are fixed strings of the library, never the data.
Error crypto_error(std::string_view context, std::string_view call) {
  detail::before_openssl_errors();
  std::string message(context);
  message += call;
  message += " failed";
  if (const unsigned long code = ERR_peek_last_error(); code != 0) {
    if (const char* reason = detail::openssl_reason(code); reason != nullptr) {
      message += ": ";
      message += reason;
    }
  }
  ERR_clear_error();
  return detail::auth_error(std::move(message));
}

// One low-level digest: its context type and the three calls on it.
template <class Ctx>
struct LowLevel {
  const char* name;
  std::size_t size;
  int (*init)(Ctx*);
  int (*update)(Ctx*, const void*, std::size_t);
  int (*final)(unsigned char*, Ctx*);
};

const LowLevel<SHA_CTX> kSha1{"SHA1", SHA_DIGEST_LENGTH, SHA1_Init, SHA1_Update, SHA1_Final};
const LowLevel<SHA256_CTX> kSha256{"SHA256", SHA256_DIGEST_LENGTH, SHA256_Init, SHA256_Update,
                                   SHA256_Final};

// Digest of the concatenation of `parts`.
template <class Ctx>
std::expected<Buffer, Error> digest(const LowLevel<Ctx>& h, std::initializer_list<Bytes> parts) {
  Ctx ctx{};
  Buffer out(h.size);
  bool ok = h.init(&ctx) == 1;
  for (Bytes p : parts) ok = ok && h.update(&ctx, p.data(), p.size()) == 1;
  ok = ok && h.final(out.data(), &ctx) == 1;
  OPENSSL_cleanse(&ctx, sizeof ctx);
  if (!ok) return std::unexpected(crypto_error("password scramble: ", h.name));
  return out;
}

Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

void wipe(Buffer& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

Method method_of(std::string_view plugin) {
  if (plugin.empty() || plugin == kNative) return Method::native;
  if (plugin == "caching_sha2_password") return Method::caching_sha2;
  if (plugin == "sha256_password") return Method::sha256;
  if (plugin == "mysql_old_password") return Method::old;
  if (plugin == "mysql_clear_password") return Method::clear;
  return Method::unknown;
}

bool supported(Method m) {
  return m == Method::native || m == Method::caching_sha2 || m == Method::sha256;
}

namespace {

// SHA(pw) XOR SHA(SHA(SHA(pw)) and the challenge, in the method's order).
template <class Ctx>
std::expected<Buffer, Error> scramble(const LowLevel<Ctx>& md, std::string_view password,
                                      Bytes challenge, bool stage2_first) {
  if (password.empty()) return Buffer{};
  auto stage1 = digest(md, {as_bytes(password)});
  if (!stage1) return stage1;
  auto stage2 = digest(md, {*stage1});
  if (!stage2) {
    wipe(*stage1);
    return stage2;
  }
  auto mix = stage2_first ? digest(md, {*stage2, challenge}) : digest(md, {challenge, *stage2});
  // Every digest of `md` is md.size bytes long.
  if (mix) {
    for (std::size_t i = 0; i < mix->size(); ++i) (*mix)[i] ^= (*stage1)[i];
  }
  wipe(*stage1);
  wipe(*stage2);
  return mix;
}

}  // namespace

std::expected<Buffer, Error> native_scramble(std::string_view password, Bytes challenge) {
  return scramble(kSha1, password, challenge, false);
}

std::expected<Buffer, Error> caching_sha2_scramble(std::string_view password, Bytes challenge) {
  return scramble(kSha256, password, challenge, true);
}

Buffer xor_with_challenge(std::string_view password, Bytes challenge) {
  Buffer out(password.begin(), password.end());
  out.push_back(0);
  if (challenge.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= challenge[i % challenge.size()];
  return out;
}

namespace {

using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The RSA public key of `pem`, either encoding; else the call that failed.
std::expected<Pkey, std::string_view> decode_public_key(std::string_view pem) {
  detail::before_openssl_errors();
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dec(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
  if (!dec) return std::unexpected("OSSL_DECODER_CTX_new_for_pkey");
  const auto* in = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t in_len = pem.size();
  if (OSSL_DECODER_from_data(dec.get(), &in, &in_len) != 1 || raw == nullptr) {
    return std::unexpected("OSSL_DECODER_from_data");
  }
  return Pkey(raw);
}

}  // namespace

std::expected<void, Error> check_public_key(std::string_view pem) {
  auto key = decode_public_key(pem);
  if (!key) return std::unexpected(crypto_error("not an RSA public key in PEM: ", key.error()));
  return {};
}

std::expected<Buffer, Error> rsa_encrypt(std::string_view pem, Bytes data) {
  auto fail = [](std::string_view call) {
    return std::unexpected(crypto_error("RSA encryption: ", call));
  };
  auto key = decode_public_key(pem);
  if (!key) {
    return std::unexpected(
        crypto_error("RSA encryption: ", std::string(key.error()) + " (the server's public key)"));
  }
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr));
  if (!ctx) return fail("EVP_PKEY_CTX_new_from_pkey");
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1) return fail("EVP_PKEY_encrypt_init");
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1) {
    return fail("EVP_PKEY_CTX_set_rsa_padding");
  }
  if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1) {
    return fail("EVP_PKEY_CTX_set_rsa_oaep_md");
  }
  if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return fail("EVP_PKEY_CTX_set_rsa_mgf1_md");
  }
  std::size_t out_len = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
    return fail("EVP_PKEY_encrypt (sizing)");
  }
  Buffer out(out_len);
  // Fails among other things when the password is too long for the key.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    return fail("EVP_PKEY_encrypt");
  }
  out.resize(out_len);
  return out;
}

}  // namespace mysql::auth

namespace mysql {

std::expected<void, std::string> check_server_key(std::string_view pem) {
  if (pem.empty()) return {};
  auto checked = auth::check_public_key(pem);
  if (!checked) return std::unexpected(std::move(checked.error().message));
  return {};
}

}  // namespace mysql
