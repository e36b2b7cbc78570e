// OpenSSL's error texts put off until a message needs one, built twice: in
// a process that asks for it first they are not loaded by a TLS context's
// set-up, and a failure's message still carries OpenSSL's reason; where
// the error queue was used before (GD_QUEUE_USED_FIRST), they load as ever.
#include <openssl/err.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <string>

#include "mysql_client.h"
#include "net/tls.h"
#include "protocol/openssl_texts.h"

namespace {

#if GD_QUEUE_USED_FIRST
const bool kAsked = (ERR_clear_error(), mysql::defer_openssl_error_texts(), true);
#else
const bool kAsked = (mysql::defer_openssl_error_texts(), true);
#endif

// A text of libcrypto's, as OpenSSL holds it now.
bool crypto_texts_loaded() {
  return ERR_reason_error_string(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE)) != nullptr;
}

TEST(OpenSslTexts, LoadedOnlyWhenAMessageNeedsOne) {
  ASSERT_TRUE(kAsked);
  mysql::Tls plain_tls;
  plain_tls.mode = mysql::TlsMode::required;
  ASSERT_TRUE(mysql::detail::TlsContext::make(plain_tls).has_value());
#if GD_QUEUE_USED_FIRST
  EXPECT_FALSE(mysql::detail::openssl_texts_put_off());
  EXPECT_TRUE(crypto_texts_loaded());
#else
  EXPECT_TRUE(mysql::detail::openssl_texts_put_off());
  EXPECT_FALSE(crypto_texts_loaded()) << "a context's set-up loaded them";
#endif

  // Settings whose fault OpenSSL's reason names, from two of its libraries.
  struct Case {
    const char* name;
    std::string ca_pem;
    const char* reason;
  };
  const Case cases[] = {
      {"base64 that does not decode",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", "bad base64 decode"},
      {"base64 of no certificate",
       "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n", "wrong tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mysql::Tls tls;
    tls.mode = mysql::TlsMode::verify_ca;
    tls.ca_pem = c.ca_pem;
    const auto checked = mysql::check_tls(tls);
    ASSERT_FALSE(checked.has_value());
    EXPECT_NE(checked.error().text.find(c.reason), std::string::npos) << checked.error().text;
  }
  EXPECT_TRUE(crypto_texts_loaded());
}

}  // namespace
