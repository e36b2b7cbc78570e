// openssl_texts.cpp: OpenSSL's error texts on demand. OpenSSL 3.0 loads the
// texts of all of libcrypto's errors at the first use of its error queue,
// which every TLS connection makes: some 3,000 of them, about 250 KiB of
// libcrypto's pages and 60 KiB of heap that only a failure's message reads.
// Put off, they can come later only through the per-library loaders, which
// 3.0 marks deprecated but keeps; hence the define, in this file alone.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "protocol/openssl_texts.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <atomic>

#include "mysql_setup.h"

namespace mysql::detail {
namespace {

constinit std::atomic<bool> g_asked{false};
constinit std::atomic<bool> g_put_off{false};

// Every library of libcrypto's that has a loader: the providers', the
// decoders' and the encoders' texts have none and stay missing.
bool load_texts() {
  using Load = int (*)();
  static constexpr Load kLoads[] = {
      ERR_load_ERR_strings,    ERR_load_ASN1_strings,       ERR_load_ASYNC_strings,
      ERR_load_BIO_strings,    ERR_load_BN_strings,         ERR_load_BUF_strings,
      ERR_load_CMS_strings,    ERR_load_COMP_strings,       ERR_load_CONF_strings,
      ERR_load_CRYPTO_strings, ERR_load_CT_strings,         ERR_load_DH_strings,
      ERR_load_DSA_strings,    ERR_load_EC_strings,         ERR_load_ENGINE_strings,
      ERR_load_EVP_strings,    ERR_load_KDF_strings,        ERR_load_OBJ_strings,
      ERR_load_OCSP_strings,   ERR_load_OSSL_STORE_strings, ERR_load_PEM_strings,
      ERR_load_PKCS12_strings, ERR_load_PKCS7_strings,      ERR_load_RAND_strings,
      ERR_load_RSA_strings,    ERR_load_TS_strings,         ERR_load_UI_strings,
      ERR_load_X509_strings,   ERR_load_X509V3_strings,
  };
  bool all = true;
  for (const Load load : kLoads) all = load() == 1 && all;
  return all;
}

}  // namespace

void before_openssl_errors() {
  if (!g_asked.load(std::memory_order_acquire)) return;
  static const bool put_off = [] {
    if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS, nullptr) != 1) return false;
    // Present when something used the error queue before: OpenSSL takes
    // the choice once.
    return ERR_reason_error_string(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)) == nullptr;
  }();
  g_put_off.store(put_off, std::memory_order_release);
}

bool openssl_texts_put_off() { return g_put_off.load(std::memory_order_acquire); }

const char* openssl_reason(unsigned long code) {
  const char* text = ERR_reason_error_string(code);
  if (text != nullptr || !openssl_texts_put_off()) return text;
  static const bool loaded = load_texts();
  (void)loaded;
  return ERR_reason_error_string(code);
}

}  // namespace mysql::detail

namespace mysql {

void defer_openssl_error_texts() { detail::g_asked.store(true, std::memory_order_release); }

}  // namespace mysql
