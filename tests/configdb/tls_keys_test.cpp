// The TLS keys of the settings file and the server's key beside them: the
// mode in any letter case, the file paths as text, and the combinations the
// read refuses with a message that names the key.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "configdb.h"

namespace {

using configdb::SslMode;

// Empty when the read succeeded, so it can be streamed into a failure text without checking for an
// error first.
std::string message_of(const configdb::ConfigResult& r) {
  return r.error ? r.error->message : std::string();
}

struct Accepted {
  const char* name;
  std::string_view text;
  SslMode mode;
};

TEST(TlsKeys, ModesInAnyLetterCase) {
  // A missing key and an empty value both mean disabled. The long s literal is cut before "ABLED"
  // because A is a hex digit and would join the \x escape.
  const Accepted cases[] = {
      {"absent", "Dbhost = 'h'\n", SslMode::disabled},
      {"empty", "Dbsslmode = ''\n", SslMode::disabled},
      {"DISABLED", "Dbsslmode = 'DISABLED'\n", SslMode::disabled},
      {"required, lower case", "Dbsslmode = 'required'\n", SslMode::required},
      {"Verify_Ca, key in upper case", "DBSSLMODE = 'Verify_Ca'\n", SslMode::verify_ca},
      {"VERIFY_IDENTITY", "dbsslmode = \"VERIFY_IDENTITY\"\n", SslMode::verify_identity},
      // U+017F folds to s: simple case folding, as for the keys.
      {"long s",
       "Dbsslmode = 'DI\xC5\xBF"
       "ABLED'\n",
       SslMode::disabled},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_config_text(c.text);
    ASSERT_FALSE(r.error.has_value()) << message_of(r);
    // ssl_mode turns the stored text into the enum, so the result covers both the read and the
    // mapping.
    EXPECT_EQ(configdb::ssl_mode(r.config), c.mode);
  }
}

TEST(TlsKeys, FilePathsAreTakenAsText) {
  // The test creates none of these files, and the read still succeeds. Certificate and key are
  // given together because either one alone is refused.
  const auto r = configdb::read_config_text(
      "dbsslca = '/etc/ssl/db ca.pem'\nDBSSLCERT = \"c.pem\"\nDbSslKey = 'k.pem'\n"
      "DBSERVERKEY = 'server.pem'\n");
  ASSERT_FALSE(r.error.has_value()) << message_of(r);
  EXPECT_EQ(r.config.Dbsslca, "/etc/ssl/db ca.pem");
  EXPECT_EQ(r.config.Dbsslcert, "c.pem");
  EXPECT_EQ(r.config.Dbsslkey, "k.pem");
  EXPECT_EQ(r.config.Dbserverkey, "server.pem");
  // Naming a CA file does not turn TLS on; without Dbsslmode the mode stays disabled.
  EXPECT_EQ(configdb::ssl_mode(r.config), SslMode::disabled);
}

// Holds views only, so a text built at run time must outlive the case that points to it.
struct Refused {
  const char* name;
  std::string_view text;
  std::string_view must_contain;
};

TEST(TlsKeys, RefusedCombinations) {
  constexpr std::string_view kAccepted =
      "'Dbsslmode' is '%'; accepted: DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY";
  // Puts the value in place of the '%' in a copy of the pattern: "verify-ca" gives "'Dbsslmode' is
  // 'verify-ca'; accepted: ...".
  const auto accepted_for = [&](std::string_view value) {
    std::string s(kAccepted);
    s.replace(s.find('%'), 1, value);
    return s;
  };
  // Kept in named strings because the cases store views; a temporary passed directly would be gone
  // before the loop reads it.
  const std::string preferred = accepted_for("PREFERRED");
  const std::string dashed = accepted_for("verify-ca");
  const std::string blank = accepted_for(" REQUIRED");
  // The expected messages use the fixed spelling of a key, not the file's: dbServerKey is reported
  // as 'Dbserverkey'.
  const Refused cases[] = {
      // A mode that falls back to plain text is no mode.
      {"PREFERRED", "Dbsslmode = 'PREFERRED'\n", preferred},
      {"misspelt", "Dbsslmode = 'verify-ca'\n", dashed},
      {"blank kept", "Dbsslmode = ' REQUIRED'\n", blank},
      {"not a string", "Dbsslmode = true\n", "'Dbsslmode' must be a string"},
      {"a path not a string", "Dbsslca = ['a']\n", "'Dbsslca' must be a string"},
      {"server key not a string", "dbServerKey = 1\n", "'Dbserverkey' must be a string"},
      {"certificate without key", "Dbsslcert = 'c.pem'\n", "'Dbsslcert' is set without 'Dbsslkey'"},
      {"key without certificate", "Dbsslkey = 'k.pem'\n", "'Dbsslkey' is set without 'Dbsslcert'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_config_text(c.text, "s.toml");
    const std::string message = message_of(r);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(message.find(c.must_contain), std::string::npos) << message;
    // The name passed to the read must open the message, even though the text never was a file.
    EXPECT_TRUE(message.starts_with("settings file 's.toml': ")) << message;
  }
}

}  // namespace
