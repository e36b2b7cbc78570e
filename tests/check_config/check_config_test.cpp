// The settings checker: its one line and exit status for accepted and
// refused files, and that the password never reaches its output.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "auth_oracles.h"
#include "service.h"

namespace {

// Each test builds settings text, runs the checker as a child process and compares its exit
// status, stdout and stderr with fixed expectations. The text reaches the checker either through a
// TempFile named as its one argument or through the settings member of the service options when no
// argument is given. Across the tests 0 means accepted, 1 refused and 2 wrong arguments. A run
// over this limit counts as a failure through timed_out, which expect_exit looks at before the
// status.
constexpr auto kLimit = std::chrono::seconds(20);

// A file outside /etc/tarvolen for the one-argument form; the service
// support's private namespace serves the no-argument form.
class TempFile {
 public:
  // Failure to create the file leaves path_ empty instead of throwing, so a test must assert that
  // path() is not empty before it uses it.
  explicit TempFile(const std::string& text) {
    // A writable array, because mkstemp replaces the X's in place with the name it chose.
    char templ[] = "/tmp/gd-check-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd < 0) return;
    close(fd);
    path_ = templ;
    // Reopening by name truncates the file but keeps the 0600 mode mkstemp gave it, so a test that
    // sets no mode gets no readability warning on stderr.
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  // Two copies would own one path, and the first to be destroyed would delete the file under the
  // other.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) (void)std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Leaving settings out differs from passing an empty string: with nullopt no settings text is
// handed to the service support, which the "no file" case relies on.
gdtest::ServiceResult check(std::vector<std::string> args,
                            std::optional<std::string> settings = std::nullopt) {
  gdtest::ServiceOptions o;
  o.binary = GD_CHECKER;
  o.args = std::move(args);
  o.settings = std::move(settings);
  return gdtest::run_service(o, kLimit);
}

// The ASSERTs return from this helper only, not from the calling test, so the caller's later
// checks still run after a timeout or a signal. The status is compared only once the process is
// known to have exited by itself.
void expect_exit(const gdtest::ServiceResult& r, int status) {
  ASSERT_FALSE(r.timed_out);
  ASSERT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, status) << r.out << r.err;
}

TEST(CheckConfig, AcceptedFileGivesOneOkLineWithoutThePassword) {
  struct Case {
    const char* name;
    const char* text;
    const char* line;
  };
  const Case cases[] = {
      {"all five",
       "Dbhost = '127.0.0.1'\nDbport = \"3306\"\nDblogin = 'grouper'\nDbpass = 'TOPSECRET'\n"
       "Dbname = 'metering'\n",
       "ok: host '127.0.0.1', port '3306', login 'grouper', database 'metering', TLS DISABLED\n"},
      {"single-quoted keys, letter case", "'DBHOST' = 'h'\n'dbpass' = \"TOPSECRET\"\n",
       "ok: host 'h', port '', login '', database '', TLS DISABLED\n"},
      {"control characters are not written out", "Dbhost = \"a\\u001b[2Jb\"\nDbname = \"x\\ny\"\n",
       "ok: host 'a?[2Jb', port '', login '', database 'x?y', TLS DISABLED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.text);
    ASSERT_FALSE(f.path().empty());
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, 0);
    EXPECT_EQ(r.out, c.line);
    EXPECT_EQ(r.err, "");
  }
}

// The file holds the password: others than its owner and group reading it
// is told, and the file is still accepted, as the service accepts it.
TEST(CheckConfig, WarnsWhenOthersMayReadTheFile) {
  struct Case {
    mode_t mode;
    const char* warning;  // empty: none
  };
  const std::string line = "' can be read by others than its owner and group (mode ";
  const Case cases[] = {{0600, ""},     {0640, ""},     {0660, ""},
                        {0604, "0604"}, {0644, "0644"}, {04644, "4644"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    TempFile f("Dbhost = 'h'\nDbpass = 'TOPSECRET'\n");
    ASSERT_FALSE(f.path().empty());
    ASSERT_EQ(chmod(f.path().c_str(), c.mode), 0);
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, 0);
    EXPECT_EQ(r.out, "ok: host 'h', port '', login '', database '', TLS DISABLED\n");
    EXPECT_EQ(r.err, *c.warning == '\0'
                         ? ""
                         : "warning: settings file '" + f.path() + line + c.warning + ")\n");
  }
}

TEST(CheckConfig, RefusedFileGivesTheReasonWithoutAnyValue) {
  struct Case {
    const char* name;
    const char* text;
    const char* must_contain;
  };
  // Every value is TOPSECRET, so a message that quotes any value shows.
  const Case cases[] = {
      {"unterminated password", "Dbhost = 'TOPSECRET'\nDbpass = \"TOPSECRET\n", "line 2"},
      {"unterminated literal password", "Dbpass = 'TOPSECRET\nDbname = 'TOPSECRET'\n", "'Dbpass'"},
      {"unterminated multi-line password", "Dbpass = '''TOPSECRET\n", "unterminated"},
      {"undefined escape", "Dbpass = \"TOPSECRET\\q\"\n", "escape"},
      {"text after the value", "Dbpass = 'TOPSECRET' TOPSECRET\n", "line 1"},
      {"bare value", "Dbpass = TOPSECRET\n", "'Dbpass'"},
      {"port as a number", "Dbpass = 'TOPSECRET'\nDbport = 3306\n", "integer"},
      {"password in an array", "Dbpass = ['TOPSECRET']\n", "array"},
      {"password twice", "Dbpass = 'TOPSECRET'\nDbpass = 'TOPSECRET'\n", "line 2"},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "Dbpass = 'TOPSECRET'\n",
       "byte-order mark"},
  };
  // The byte-order mark is a literal of its own in the table because a hex escape takes every hex
  // digit after it, and the D of Dbpass would be read as part of \xBF.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.text);
    ASSERT_FALSE(f.path().empty());
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(f.path()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.must_contain), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
    // The first newline must also be the last byte. On empty output both sides would be npos and
    // agree, so the path check above is what rules that out.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  }
}

// The TLS settings: a mode it does not take, and files it cannot use, each
// in one line that names the key (and the file).
TEST(CheckConfig, RefusedTlsSettingsNameTheKey) {
  struct Case {
    const char* name;
    const char* text;
    const char* must_contain;
  };
  const Case cases[] = {
      {"PREFERRED", "Dbsslmode = 'PREFERRED'\n",
       "'Dbsslmode' is 'PREFERRED'; accepted: DISABLED, REQUIRED, VERIFY_CA or VERIFY_IDENTITY"},
      {"CA file missing", "Dbsslmode = 'VERIFY_CA'\nDbsslca = '/nonexistent/ca.pem'\n",
       "cannot read Dbsslca '/nonexistent/ca.pem': "},
      {"CA file not PEM", "Dbsslmode = 'VERIFY_CA'\nDbsslca = '/etc/passwd'\n",
       "Dbsslca '/etc/passwd': no PEM certificate in it"},
      {"certificate file not PEM",
       "Dbsslmode = 'REQUIRED'\nDbsslcert = '/etc/passwd'\nDbsslkey = '/etc/passwd'\n",
       "Dbsslcert '/etc/passwd': no PEM certificate in it"},
      {"key without certificate", "Dbsslmode = 'REQUIRED'\nDbsslkey = '/etc/passwd'\n",
       "'Dbsslkey' is set without 'Dbsslcert'"},
      // A file the mode does not use, before the file is looked at.
      {"CA under REQUIRED", "Dbsslmode = 'REQUIRED'\nDbsslca = '/nonexistent/ca.pem'\n",
       "'Dbsslca' is used only with 'Dbsslmode' VERIFY_CA or VERIFY_IDENTITY, but 'Dbsslmode' is "
       "REQUIRED"},
      {"client pair without a mode", "Dbsslcert = '/etc/passwd'\nDbsslkey = '/etc/passwd'\n",
       "'Dbsslcert' and 'Dbsslkey' are used only with 'Dbsslmode' REQUIRED, VERIFY_CA or "
       "VERIFY_IDENTITY, but 'Dbsslmode' is absent or empty, which means DISABLED"},
      {"server key file missing", "Dbserverkey = '/nonexistent/server-key.pem'\n",
       "cannot read Dbserverkey '/nonexistent/server-key.pem': "},
      {"server key file not PEM", "Dbserverkey = '/etc/passwd'\n",
       "Dbserverkey '/etc/passwd': not an RSA public key in PEM: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f(c.text);
    ASSERT_FALSE(f.path().empty());
    ASSERT_EQ(chmod(f.path().c_str(), 0600), 0);
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.must_contain), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  }
}

// The ok line names the mode, as the client spells it, so that the line
// says what of the link is checked; the files are usable ones.
TEST(CheckConfig, AcceptedTlsSettingsNameTheMode) {
  const gdtest::TestKey& key = gdtest::TestKey::shared();
  const TempFile cert(key.certificate_pem());
  const TempFile private_key(key.private_pem());
  const TempFile server_key(key.public_pem());
  ASSERT_FALSE(cert.path().empty() || private_key.path().empty() || server_key.path().empty());
  const std::string ca = "Dbsslca = '" + cert.path() + "'\n";
  const std::string pair =
      "Dbsslcert = '" + cert.path() + "'\nDbsslkey = '" + private_key.path() + "'\n";
  struct Case {
    const char* name;
    std::string keys;
    const char* mode;
  };
  const Case cases[] = {
      {"no mode", "", "DISABLED"},
      {"empty mode, server key", "Dbsslmode = ''\nDbserverkey = '" + server_key.path() + "'\n",
       "DISABLED"},
      {"REQUIRED, client pair", "Dbsslmode = 'REQUIRED'\n" + pair, "REQUIRED"},
      {"verify_ca, the system's store", "Dbsslmode = 'verify_ca'\nDbsslca = ''\n", "VERIFY_CA"},
      {"VERIFY_IDENTITY, CA and pair", "Dbsslmode = 'VERIFY_IDENTITY'\n" + ca + pair,
       "VERIFY_IDENTITY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile f("Dbhost = 'db'\nDbport = '3306'\nDblogin = 'g'\nDbname = 'm'\n" + c.keys);
    ASSERT_FALSE(f.path().empty());
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, 0);
    EXPECT_EQ(r.out, "ok: host 'db', port '3306', login 'g', database 'm', TLS " +
                         std::string(c.mode) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// The server's key file holds a public key, which anyone may read: unlike
// the client's key file, no warning when others can. Its private half in its
// place is no public key, and refused.
TEST(CheckConfig, ServerKeyFileIsAPublicKeyThatAllMayRead) {
  const gdtest::TestKey& key = gdtest::TestKey::shared();
  struct Case {
    const char* name;
    std::string pem;
    int status;
    std::string err;  // stderr, after the key file's path
  };
  const Case cases[] = {
      {"public key, readable by all", key.public_pem(), 0, ""},
      {"the private key", key.private_pem(), 1, "': not an RSA public key in PEM: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.pem.empty());
    TempFile pem(c.pem);
    ASSERT_FALSE(pem.path().empty());
    ASSERT_EQ(chmod(pem.path().c_str(), 0644), 0);
    TempFile f("Dbhost = 'h'\nDbserverkey = '" + pem.path() + "'\n");
    ASSERT_FALSE(f.path().empty());
    ASSERT_EQ(chmod(f.path().c_str(), 0600), 0);
    const gdtest::ServiceResult r = check({f.path()});
    expect_exit(r, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.out, "ok: host 'h', port '', login '', database '', TLS DISABLED\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Dbserverkey '" + pem.path() + c.err)) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
  }
}

// Without an argument it reads the service's own path.
TEST(CheckConfig, WithoutArgumentReadsTheServicePath) {
  {
    SCOPED_TRACE("file present");
    const gdtest::ServiceResult r = check({}, "Dbhost = 'svc'\nDbpass = 'TOPSECRET'\n");
    expect_exit(r, 0);
    EXPECT_EQ(r.out, "ok: host 'svc', port '', login '', database '', TLS DISABLED\n");
  }
  {
    SCOPED_TRACE("no file");
    const gdtest::ServiceResult r = check({});
    expect_exit(r, 1);
    EXPECT_NE(r.err.find("'/etc/tarvolen/config.toml': open: No such file or directory"),
              std::string::npos)
        << r.err;
  }
}

TEST(CheckConfig, OtherArgumentsAreAUsageError) {
  // None of the named files exist, so status 2 rather than 1 shows that the arguments are judged
  // before any file is opened. --connect counts only in first place with at most one file after
  // it, and an unknown option is not taken for a file name.
  const std::vector<std::vector<std::string>> cases = {
      {"/nonexistent/a", "/nonexistent/b"},
      {"--connect", "/nonexistent/a", "/nonexistent/b"},
      {"/nonexistent/a", "--connect"},
      {"--connect", "--connect"},
      {"--verbose"},
  };
  for (const auto& args : cases) {
    // front() needs every list to be non-empty; the count tells apart cases that start alike, such
    // as "--connect ... (3)" and "--connect ... (2)".
    SCOPED_TRACE(args.front() + " ... (" + std::to_string(args.size()) + ")");
    const gdtest::ServiceResult r = check(args);
    expect_exit(r, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "usage: group_days-check-config [--connect] [FILE]\n");
  }
}

}  // namespace
