// auth.cpp: password scrambles and RSA encryption for the login methods.
#include "auth.h"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

namespace mysql::auth {
namespace {

// Turns a password and the server's challenge into the bytes a login method sends. The two
// scramble functions hash through digest and mask the first hash with one bound to the challenge.
// The RSA route has two separate steps, xor_with_challenge and then rsa_encrypt on bytes the
// caller supplies. No state is kept between calls, and the deleters here free the libcrypto
// objects on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct DecoderCtxFree {
  void operator()(OSSL_DECODER_CTX* p) const { OSSL_DECODER_CTX_free(p); }
};

// Digest of the concatenation of `parts`; empty on a libcrypto failure.
Buffer digest(const EVP_MD* md, std::initializer_list<Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  for (Bytes p : parts) {
    if (EVP_DigestUpdate(ctx.get(), p.data(), p.size()) != 1) return {};
  }
  // Sized before the final call, which writes straight into it; n then gives the length actually
  // written.
  Buffer out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &n) != 1) return {};
  out.resize(n);
  return out;
}

// A view without a copy, so the string must outlive the result.
Bytes as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// OPENSSL_cleanse is a write the optimizer does not drop as a dead store. The buffer keeps its
// size.
void wipe(Buffer& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

}  // namespace

// An empty plugin name counts as native. Names must match exactly, including case.
Method method_of(std::string_view plugin) {
  if (plugin.empty() || plugin == kNative) return Method::native;
  if (plugin == "caching_sha2_password") return Method::caching_sha2;
  if (plugin == "sha256_password") return Method::sha256;
  if (plugin == "mysql_old_password") return Method::old;
  if (plugin == "mysql_clear_password") return Method::clear;
  return Method::unknown;
}

// The old and clear methods are recognized by method_of but refused here, just as unknown is.
bool supported(Method m) {
  return m == Method::native || m == Method::caching_sha2 || m == Method::sha256;
}

// Computes SHA1(password) XOR SHA1(challenge + SHA1(SHA1(password))), 20 bytes. An empty password
// gives an empty result, with no hashing.
Buffer native_scramble(std::string_view password, Bytes challenge) {
  if (password.empty()) return {};
  Buffer stage1 = digest(EVP_sha1(), {as_bytes(password)});
  Buffer stage2 = digest(EVP_sha1(), {stage1});
  Buffer mix = digest(EVP_sha1(), {challenge, stage2});
  // A failed digest is empty, so this also keeps the loop from reading past stage1.
  if (stage1.size() != mix.size()) return {};
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] ^= stage1[i];
  wipe(stage1);
  return mix;
}

Buffer caching_sha2_scramble(std::string_view password, Bytes challenge) {
  if (password.empty()) return {};
  Buffer stage1 = digest(EVP_sha256(), {as_bytes(password)});
  Buffer stage2 = digest(EVP_sha256(), {stage1});
  // The challenge comes last here but first in native_scramble; swapping the order gives a
  // scramble the server rejects.
  Buffer mix = digest(EVP_sha256(), {stage2, challenge});
  if (stage1.size() != mix.size()) return {};
  for (std::size_t i = 0; i < mix.size(); ++i) mix[i] ^= stage1[i];
  wipe(stage1);
  return mix;
}

// The terminating zero is masked too: "ab" gives three bytes, the last equal to challenge[2]. A
// challenge shorter than the text repeats from its start.
Buffer xor_with_challenge(std::string_view password, Bytes challenge) {
  Buffer out(password.begin(), password.end());
  out.push_back(0);
  if (challenge.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= challenge[i % challenge.size()];
  return out;
}

std::expected<Buffer, Error> rsa_encrypt(std::string_view pem, Bytes data) {
  auto fail = [](const char* what) {
    return std::unexpected(Error{ErrorKind::auth, 0, std::string("RSA encryption: ") + what});
  };
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxFree> dec(OSSL_DECODER_CTX_new_for_pkey(
      &raw, "PEM", nullptr, "RSA", OSSL_KEYMGMT_SELECT_PUBLIC_KEY, nullptr, nullptr));
  if (!dec) return fail("no decoder for PEM keys");
  const auto* in = reinterpret_cast<const unsigned char*>(pem.data());
  std::size_t in_len = pem.size();
  if (OSSL_DECODER_from_data(dec.get(), &in, &in_len) != 1 || raw == nullptr) {
    return fail("the server's public key cannot be read");
  }
  // The decoder has stored the key in raw; from here this pointer owns it.
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1) {
    return fail("cannot set up OAEP");
  }
  std::size_t out_len = 0;
  // With no output buffer this call only reports the room needed.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, data.data(), data.size()) != 1) {
    return fail("cannot size the result");
  }
  Buffer out(out_len);
  // OAEP with SHA-1 takes 42 bytes of the modulus, so a 2048-bit key holds at most 256 - 42 = 214
  // bytes of data.
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &out_len, data.data(), data.size()) != 1) {
    return fail("the password is too long for the server's key");
  }
  out.resize(out_len);
  return out;
}

}  // namespace mysql::auth
