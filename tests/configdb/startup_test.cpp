// The real group_days binary ends with exit status 11, silently, when its
// settings file is missing or not accepted, or names a file it cannot use.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "auth_oracles.h"
#include "service.h"
#include "settings_files.h"

namespace {

TEST(Startup, BadSettingsEndWithStatus11AndNoOutput) {
  // Files the client would take: refused only for the mode they are under.
  const configdbtest::SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  const gdtest::TestKey& key = gdtest::TestKey::shared();
  const std::string cert_pem = key.certificate_pem();
  ASSERT_FALSE(cert_pem.empty());
  const std::string ca = dir.write("ca.pem", cert_pem);
  const std::string pair = "Dbsslcert = '" + dir.write("client.pem", cert_pem) + "'\nDbsslkey = '" +
                           dir.write("client.key", key.private_pem()) + "'\n";
  struct Case {
    const char* name;
    std::optional<std::string> settings;
  };
  const Case cases[] = {
      {"no settings file", std::nullopt},
      {"not TOML", "Dbhost = 'h'\nDbport = \"3306\" Dbname = 'n'\n"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "Dbhost = '127.0.0.1'\n"},
      {"port as a number", "Dbhost = '127.0.0.1'\nDbport = 3306\n"},
      {"header named after a key", "[dbname]\n"},
      {"TLS mode PREFERRED", "Dbhost = '127.0.0.1'\nDbsslmode = 'PREFERRED'\n"},
      {"client certificate without its key", "Dbsslmode = 'REQUIRED'\nDbsslcert = '/etc/passwd'\n"},
      // The files named are read at start: one that cannot be read or parsed
      // is a bad settings file too.
      {"CA file missing", "Dbsslmode = 'VERIFY_CA'\nDbsslca = '/nonexistent/ca.pem'\n"},
      {"CA file not PEM", "Dbsslmode = 'VERIFY_CA'\nDbsslca = '/etc/passwd'\n"},
      // A file the mode does not use: no TLS file that does nothing.
      {"CA file, no mode", "Dbsslca = '" + ca + "'\n"},
      {"CA file, mode REQUIRED", "Dbsslmode = 'REQUIRED'\nDbsslca = '" + ca + "'\n"},
      {"client pair, mode DISABLED", "Dbsslmode = 'DISABLED'\n" + pair},
      {"server key file missing", "Dbserverkey = '/nonexistent/server-key.pem'\n"},
      {"server key not a public key", "Dbserverkey = '/etc/passwd'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gdtest::ServiceOptions options;
    options.settings = c.settings;
    const gdtest::ServiceResult r = gdtest::run_service(options, std::chrono::seconds(20));
    ASSERT_FALSE(r.timed_out) << "the service kept running";
    ASSERT_TRUE(r.exited) << "signal " << r.signal << "; " << r.err;
    EXPECT_EQ(r.status, 11);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
