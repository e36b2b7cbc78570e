// Owners for the libcrypto objects the tests make: an RSA key, its PEM text,
// and decryption with the private half.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gdtest {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// What a memory BIO holds.
inline std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// `sealed` decrypted with the private key and the given padding (and digest,
// for OAEP); nullopt when that fails.
inline std::optional<std::vector<std::uint8_t>> decrypt(EVP_PKEY* key,
                                                        std::span<const std::uint8_t> sealed,
                                                        int padding, const EVP_MD* md) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1) return std::nullopt;
  if (EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return std::nullopt;
  if (padding == RSA_PKCS1_OAEP_PADDING && EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1) {
    return std::nullopt;
  }
  std::size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, sealed.data(), sealed.size()) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, sealed.data(), sealed.size()) != 1) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace gdtest
