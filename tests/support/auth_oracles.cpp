// Scrambles by their definitions, and the tests' RSA key, through libcrypto.
#include "auth_oracles.h"

#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace gdtest {
namespace {

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* p) const { OSSL_ENCODER_CTX_free(p); }
};

Octets octets(std::string_view s) { return Octets(s.begin(), s.end()); }

// The buffer starts at the largest digest size and is cut to the length reported in n: 20 bytes
// for SHA-1, 32 for SHA-256.
Octets digest(const EVP_MD* md, const Octets& data) {
  Octets out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return {};
  out.resize(n);
  return out;
}

Octets concat(Octets a, const Octets& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Octets xor_repeated(const Octets& a, const Octets& b) {
  Octets out(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    // b wraps round: with a 20-byte b, byte 20 of a meets b[0] again. An empty b leaves a as it
    // is, since the modulo would divide by zero.
    out[i] = b.empty() ? a[i] : static_cast<std::uint8_t>(a[i] ^ b[i % b.size()]);
  }
  return out;
}

std::string mem_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The BIO still owns data, so the text is copied before the caller's BIO goes.
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace

Octets native_scramble(std::string_view password, std::string_view challenge) {
  if (password.empty()) return {};
  const Octets h1 = digest(EVP_sha1(), octets(password));
  const Octets h2 = digest(EVP_sha1(), h1);
  // The challenge comes before the double hash here but after it in sha2_scramble; the order
  // changes the digest.
  return xor_repeated(h1, digest(EVP_sha1(), concat(octets(challenge), h2)));
}

Octets sha2_scramble(std::string_view password, std::string_view challenge) {
  if (password.empty()) return {};
  const Octets h1 = digest(EVP_sha256(), octets(password));
  const Octets h2 = digest(EVP_sha256(), h1);
  return xor_repeated(h1, digest(EVP_sha256(), concat(h2, octets(challenge))));
}

Octets xor_with_challenge(std::string_view password, std::string_view challenge) {
  Octets plain = octets(password);
  // The NUL is part of the message, so an empty password still gives one byte.
  plain.push_back(0);
  return xor_repeated(plain, octets(challenge));
}

TestKey::TestKey() : key_(EVP_RSA_gen(2048)) {
  if (key_ == nullptr) return;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (bio && PEM_write_bio_PUBKEY(bio.get(), key_) == 1) pem_ = mem_text(bio.get());
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }

const TestKey& TestKey::shared() {
  static const TestKey key;
  return key;
}

const TestKey& TestKey::other() {
  static const TestKey key;
  return key;
}

std::string TestKey::private_pem() const {
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (key_ == nullptr || !bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return mem_text(bio.get());
}

std::string TestKey::certificate_pem() const {
  const std::unique_ptr<X509, X509Free> cert(X509_new());
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (key_ == nullptr || !cert || !bio) return {};
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* cn = reinterpret_cast<const unsigned char*>("gd-test");
  const bool made = X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
                    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, cn, -1, -1, 0) == 1 &&
                    X509_set_issuer_name(cert.get(), name) == 1 &&
                    X509_set_pubkey(cert.get(), key_) == 1 &&
                    X509_sign(cert.get(), key_, EVP_sha256()) > 0 &&
                    PEM_write_bio_X509(bio.get(), cert.get()) == 1;
  return made ? mem_text(bio.get()) : std::string();
}

std::string TestKey::public_pem(bool pkcs1) const {
  if (!pkcs1 || key_ == nullptr) return pem_;
  const std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // For an RSA key "type-specific" selects the PKCS#1 structure, which the cached pem_ does not
  // have.
  const std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> ctx(OSSL_ENCODER_CTX_new_for_pkey(
      key_, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", "type-specific", nullptr));
  if (!bio || !ctx || OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) return {};
  return mem_text(bio.get());
}

std::optional<Octets> TestKey::decrypt(std::span<const std::uint8_t> sealed, int padding,
                                       const EVP_MD* md) const {
  if (key_ == nullptr) return std::nullopt;
  const std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key_, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) {
    return std::nullopt;
  }
  // libcrypto accepts an OAEP digest only under OAEP padding, so md is ignored for the others.
  if (padding == RSA_PKCS1_OAEP_PADDING && EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), md) != 1) {
    return std::nullopt;
  }
  // The first call, without a buffer, only gives an upper bound (256 bytes for a 2048-bit key).
  // The second sets n to the real length, hence the resize after it.
  std::size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, sealed.data(), sealed.size()) != 1) {
    return std::nullopt;
  }
  Octets out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, sealed.data(), sealed.size()) != 1) {
    return std::nullopt;
  }
  out.resize(n);
  return out;
}

}  // namespace gdtest
