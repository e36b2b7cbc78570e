// The TLS keys of the settings file and the server's key beside them: the
// mode in any letter case, the file paths as text, and the combinations the
// read refuses with a message that names the key.
#include <gtest/gtest.h>

#include <array>
#include <iterator>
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
  const auto r = configdb::read_config_text(
      "Dbsslmode = 'VERIFY_CA'\ndbsslca = '/etc/ssl/db ca.pem'\nDBSSLCERT = \"c.pem\"\n"
      "DbSslKey = 'k.pem'\nDBSERVERKEY = 'server.pem'\n");
  ASSERT_FALSE(r.error.has_value()) << message_of(r);
  EXPECT_EQ(r.config.Dbsslca, "/etc/ssl/db ca.pem");
  EXPECT_EQ(r.config.Dbsslcert, "c.pem");
  EXPECT_EQ(r.config.Dbsslkey, "k.pem");
  EXPECT_EQ(r.config.Dbserverkey, "server.pem");
  EXPECT_EQ(configdb::ssl_mode(r.config), SslMode::verify_ca);
}

// Each way of giving the mode, for the table below.
constexpr std::string_view kModeLines[] = {
    "",  // no Dbsslmode line
    "Dbsslmode = ''\n",
    "Dbsslmode = 'disabled'\n",
    "Dbsslmode = 'REQUIRED'\n",
    "Dbsslmode = 'Verify_Ca'\n",
    "Dbsslmode = 'VERIFY_IDENTITY'\n",
};

// A file key under a mode that does not use it is refused, so that no file
// is read for nothing: each key set against each way of giving the mode.
TEST(TlsKeys, FileKeysOnlyWithTheModesThatUseThem) {
  struct Keys {
    const char* name;
    std::string_view text;
    // Per entry of kModeLines: 1 accepted, 0 refused.
    std::array<int, std::size(kModeLines)> accepted;
  };
  const Keys cases[] = {
      {"none", "Dbhost = 'h'\n", {1, 1, 1, 1, 1, 1}},
      {"CA", "Dbsslca = 'ca.pem'\n", {0, 0, 0, 0, 1, 1}},
      {"CA empty: the system's store", "Dbsslca = ''\n", {1, 1, 1, 1, 1, 1}},
      {"client pair", "Dbsslcert = 'c.pem'\nDbsslkey = 'k.pem'\n", {0, 0, 0, 1, 1, 1}},
      {"key alone", "Dbsslkey = 'k.pem'\n", {0, 0, 0, 0, 0, 0}},
      {"CA and client pair",
       "Dbsslca = 'ca.pem'\nDbsslcert = 'c.pem'\nDbsslkey = 'k.pem'\n",
       {0, 0, 0, 0, 1, 1}},
      // Meant for plain connections; unused but harmless over TLS.
      {"server key", "Dbserverkey = 's.pem'\n", {1, 1, 1, 1, 1, 1}},
      {"server key and client pair",
       "Dbserverkey = 's.pem'\nDbsslcert = 'c.pem'\nDbsslkey = 'k.pem'\n",
       {0, 0, 0, 1, 1, 1}},
  };
  for (const Keys& c : cases) {
    for (std::size_t m = 0; m < std::size(kModeLines); ++m) {
      SCOPED_TRACE(std::string(c.name) + ", " +
                   std::string(kModeLines[m].empty() ? "no mode" : kModeLines[m]));
      const auto r = configdb::read_config_text(std::string(kModeLines[m]) + std::string(c.text));
      EXPECT_EQ(!r.error.has_value(), c.accepted[m] == 1) << message_of(r);
    }
  }
}

// The refusal names the key, the modes that use it and the mode found.
TEST(TlsKeys, UnusedFileKeyMessages) {
  const std::string ca = "'Dbsslca' is used only with 'Dbsslmode' VERIFY_CA or VERIFY_IDENTITY";
  const std::string pair =
      "'Dbsslcert' and 'Dbsslkey' are used only with 'Dbsslmode' REQUIRED, VERIFY_CA or "
      "VERIFY_IDENTITY";
  const std::string disabled = ", but 'Dbsslmode' is absent or empty, which means DISABLED";
  struct Case {
    const char* name;
    std::string_view text;
    std::string message;  // after "settings file 's.toml': "
  };
  const Case cases[] = {
      {"CA, no mode", "Dbsslca = '/etc/tarvolen/ca.pem'\n", ca + disabled},
      {"CA, empty mode", "Dbsslmode = ''\nDbsslca = 'ca.pem'\n", ca + disabled},
      // The mode as the client spells it, not as written.
      {"CA, required", "Dbsslmode = 'required'\nDbsslca = 'ca.pem'\n",
       ca + ", but 'Dbsslmode' is REQUIRED"},
      {"client pair, DISABLED", "Dbsslmode = 'DISABLED'\nDbsslcert = 'c'\nDbsslkey = 'k'\n",
       pair + ", but 'Dbsslmode' is DISABLED"},
      // Before the pairing: under this mode neither belongs.
      {"key alone, no mode", "Dbsslkey = 'k.pem'\n",
       "'Dbsslkey' is used only with 'Dbsslmode' REQUIRED, VERIFY_CA or VERIFY_IDENTITY" +
           disabled},
      {"all three, no mode", "Dbsslca = 'a'\nDbsslcert = 'c'\nDbsslkey = 'k'\n",
       ca + "; " + pair + disabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_config_text(c.text, "s.toml");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(message_of(r), "settings file 's.toml': " + c.message);
  }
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
  const auto accepted_for = [&](std::string_view value) {
    std::string s(kAccepted);
    s.replace(s.find('%'), 1, value);
    return s;
  };
  const std::string preferred = accepted_for("PREFERRED");
  const std::string dashed = accepted_for("verify-ca");
  const std::string blank = accepted_for(" REQUIRED");
  const Refused cases[] = {
      // A mode that falls back to plain text is no mode.
      {"PREFERRED", "Dbsslmode = 'PREFERRED'\n", preferred},
      {"misspelt", "Dbsslmode = 'verify-ca'\n", dashed},
      {"blank kept", "Dbsslmode = ' REQUIRED'\n", blank},
      {"not a string", "Dbsslmode = true\n", "'Dbsslmode' must be a string"},
      {"a path not a string", "Dbsslca = ['a']\n", "'Dbsslca' must be a string"},
      {"server key not a string", "dbServerKey = 1\n", "'Dbserverkey' must be a string"},
      {"certificate without key", "Dbsslmode = 'REQUIRED'\nDbsslcert = 'c.pem'\n",
       "'Dbsslcert' is set without 'Dbsslkey'"},
      {"key without certificate", "Dbsslmode = 'VERIFY_CA'\nDbsslkey = 'k.pem'\n",
       "'Dbsslkey' is set without 'Dbsslcert'"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_config_text(c.text, "s.toml");
    const std::string message = message_of(r);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(message.find(c.must_contain), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("settings file 's.toml': ")) << message;
  }
}

}  // namespace
