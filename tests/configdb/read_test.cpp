// read_by_name_file on settings files written by the test: what the record
// holds, and which files are refused.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "configdb.h"
#include "settings_files.h"

using namespace std::string_view_literals;

namespace {

using configdbtest::SettingsDir;

// Gives an empty string for a read that succeeded, so two results can be compared by message
// alone: success on both sides compares "" with "", and a failure on one side only shows up as a
// mismatch.
std::string message_of(const configdb::ConfigResult& r) {
  return r.error ? r.error->message : std::string();
}

// Declared ahead of its definition because expect_same_from_text, just below, already calls it.
void expect_config(const configdb::Config& got, const configdb::Config& want);

// The in-memory entry must judge a text exactly as the file reader judged it.
void expect_same_from_text(std::string_view text, const std::string& file,
                           const configdb::ConfigResult& from_file) {
  // The path goes in as the name of the text, since messages quote that name; with another name
  // two equal refusals would differ in wording.
  const auto r = configdb::read_config_text(text, file);
  EXPECT_EQ(message_of(r), message_of(from_file));
  expect_config(r.config, from_file.config);
}

// Compares the five connection settings and none of the TLS ones. EXPECT rather than ASSERT lets
// one run report every field that differs.
void expect_config(const configdb::Config& got, const configdb::Config& want) {
  EXPECT_EQ(got.Dbhost, want.Dbhost);
  EXPECT_EQ(got.Dbport, want.Dbport);
  EXPECT_EQ(got.Dblogin, want.Dblogin);
  EXPECT_EQ(got.Dbpass, want.Dbpass);
  EXPECT_EQ(got.Dbname, want.Dbname);
}

// A text that must be read without error. Fields left empty in `want` are checked too: they must
// be empty strings, so `{}` demands that none of the five was set.
struct Accepted {
  const char* name;
  std::string_view text;
  configdb::Config want;
};

TEST(ReadByNameFile, FillsTheRecord) {
  const Accepted cases[] = {
      {"empty file", "", {}},
      {"comments and blank lines only", "# settings\n\n   \n\t# more\n", {}},
      {"all five",
       "Dbhost = \"127.0.0.1\"\nDbport = \"3306\"\nDblogin = \"grouper\"\nDbpass = "
       "'s3cr\"et\\'\nDbname = \"metering\"\n",
       {"127.0.0.1", "3306", "grouper", "s3cr\"et\\", "metering"}},
      {"any order, some missing", "Dbname = 'n'\nDbhost = 'h'\n", {"h", "", "", "", "n"}},
      {"letter case ignored",
       "dbhost = 'a'\nDBPORT = 'b'\nDbLogin = 'c'\ndBpAsS = 'd'\nDBNAME = 'e'\n",
       {"a", "b", "c", "d", "e"}},
      {"quoted keys", "\"Dbhost\" = 'a'\n\"dbport\" = 'b'\n", {"a", "b", "", "", ""}},
      {"single-quoted keys", "'Dbpass' = 'p'\n'DBNAME' = \"n\"\n", {"", "", "", "p", "n"}},
      {"long s folds to s",
       "\"dbho\xC5\xBFt\" = 'a'\n\"DBPA\\u017F\\u017F\" = 'd'\n",
       {"a", "", "", "d", ""}},
      {"letters that only look alike do not match",
       // U+043E CYRILLIC SMALL O; U+0130 and U+0131, whose folds are Turkic
       // or none; U+FF44 FULLWIDTH D.
       "\"Dbh\xD0\xBEst\" = 'x'\n\"Dblog\xC4\xB0n\" = 'x'\n\"Dblog\xC4\xB1n\" = 'x'\n"
       "\"\xEF\xBD\x84"
       "bname\" = 'x'\n",
       {}},
      {"similar names are other keys",
       "Db_host = 1\nDbhost2 = true\nhost = 'x'\n\"Dbhost \" = 'y'\n",
       {}},
      {"port is text, kept as written", "Dbport = '03306 '\n", {"", "03306 ", "", "", ""}},
      {"empty string", "Dbhost = \"\"\nDbname = ''\n", {}},
      {"unknown keys of every type are ignored",
       "Dbhost = 'h'\nport = 3306\npi = 3.14\non = true\nwhen = 1979-05-27T07:32:00Z\n"
       "list = [1, 2]\nt = { a = 1 }\n[other]\nx = 1\n[[many]]\ny = 2\n",
       {"h", "", "", "", ""}},
      {"settings under a header are not read",
       "[database]\nDbhost = 'h'\nDbport = '1'\nDblogin = 'l'\nDbpass = 'p'\nDbname = 'n'\n",
       {}},
      {"only the keys before the first header",
       "Dbhost = 'top'\n[database]\nDbname = 'nested'\n",
       {"top", "", "", "", ""}},
      {"basic string escapes resolved",
       R"(Dbpass = "a\tb\\c\"d\u00e9")",
       {"", "", "", "a\tb\\c\"d\xC3\xA9", ""}},
      {"literal string keeps backslashes", R"(Dbpass = 'a\tb\\c')", {"", "", "", R"(a\tb\\c)", ""}},
      {"multi-line forms",
       "Dbhost = \"\"\"\nh\\\n  ost\"\"\"\nDbpass = '''\nit's'''\n",
       {"host", "", "", "it's", ""}},
      {"comment behind, hash inside",
       "Dbpass = \"pa#ss\" # not part\nDbname = 'n'#x\n",
       {"", "", "", "pa#ss", "n"}},
      {"CR LF line ends",
       "Dbhost = \"h\"\r\nDbport = '1'\r\n# c\r\nDbname = \"n\"\r\n",
       {"h", "1", "", "", "n"}},
      {"blanks kept inside the value", "Dbpass = '  p w  '\n", {"", "", "", "  p w  ", ""}},
      {"non-ASCII value",
       "Dbpass = \"\xC3\xA9t\xC3\xA9\"\n",
       {"", "", "", "\xC3\xA9t\xC3\xA9", ""}},
      // Keys are taken in file order; the later of two case variants wins.
      {"two case variants of one key",
       "Dbhost = 'first'\ndbhost = 'second'\n",
       {"second", "", "", "", ""}},
      {"exact name before a variant",
       "DBHOST = 'first'\nDbhost = 'second'\n",
       {"second", "", "", "", ""}},
  };
  // One directory serves all cases; each write truncates config.toml, so nothing of a longer
  // earlier case stays behind.
  SettingsDir dir;
  // With an empty path, write would aim at /config.toml in the root directory, so the test has to
  // stop here.
  ASSERT_FALSE(dir.path().empty());
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("config.toml", c.text);
    const auto r = configdb::read_by_name_file(file);
    // ASSERT ends the whole test at the first refused text, so the cases after it do not run; the
    // trace names the case.
    ASSERT_FALSE(r.error.has_value()) << message_of(r);
    expect_config(r.config, c.want);
    expect_same_from_text(c.text, file, r);
  }
}

// A text that must be refused. `left` is what had been stored before the fault: nothing for a
// syntax error, but possibly some fields for a value of the wrong type.
struct Refused {
  const char* name;
  std::string_view text;
  configdb::Config left;     // what the record still holds
  const char* must_contain;  // in the message
};

// Each file must fail with its text in the message and leave `left` behind.
void expect_refused(std::span<const Refused> cases) {
  // An ASSERT that fails in this helper returns from the helper only, not from the calling test.
  // Both callers make the call their last statement, so nothing runs on after it.
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("config.toml", c.text);
    const auto r = configdb::read_by_name_file(file);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_NE(message_of(r).find(c.must_contain), std::string::npos) << message_of(r);
    expect_config(r.config, c.left);
    // The in-memory read must agree on a refusal as well: the same message and the same fields
    // left behind.
    expect_same_from_text(c.text, file, r);
  }
}

TEST(ReadByNameFile, RefusesInvalidFiles) {
  const Refused cases[] = {
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "Dbhost = 'h'\n",
       {},
       "line 1"},
      {"dotted key on line 2", "Dbhost = 'h'\nx.y = 1\n", {}, "line 2"},
      {"Dbname set twice", "Dbname = 'a'\nDbname = 'b'\n", {}, "line 2"},
      {"undefined escape", "Dbhost = 'h'\nDbpass = \"a\\qb\"\n", {}, "'Dbpass'"},
      {"two settings on one line", "Dbhost = 'h' Dbport = '1'\n", {}, "line 1"},
      {"line break in a single-line string", "Dbhost = 'h\nDbport = '1'\n", {}, "line 1"},
      {"lone CR", "Dbhost = 'h'\rDbport = '1'\n", {}, "line 1"},
      {"invalid part after the settings", "Dbhost = 'h'\n[a]\nb = 1\n[a]\n", {}, "line 4"},
      {"unquoted value", "Dbhost = localhost\n", {}, "line 1"},
  };
  expect_refused(cases);
}

// Where the reader stopped is kept as numbers, not only in the text; a
// fault that is no place in the text has none.
TEST(ReadByNameFile, KeepsThePlaceOfAFault) {
  struct Case {
    const char* name;
    std::string_view text;
    std::uint32_t line, column;
  };
  // Lines and columns count from 1. In "x.y = 1" the dot is column 2; in "Dbhost = localhost" the
  // key takes columns 1 to 6 and the l of the value is column 10. A number for Dbport is valid
  // TOML of the wrong type, so it gives 0 and 0.
  const Case cases[] = {
      {"dotted key", "Dbhost = 'h'\nx.y = 1\n", 2, 2},
      {"unquoted value", "Dbhost = localhost\n", 1, 10},
      {"not a string", "Dbport = 3306\n", 0, 0},
  };
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_by_name_file(dir.write("config.toml", c.text));
    ASSERT_TRUE(r.error.has_value());
    const configdb::Error e = r.error.value_or(configdb::Error{});
    EXPECT_EQ(e.line, c.line) << e.message;
    EXPECT_EQ(e.column, c.column) << e.message;
  }
}

TEST(ReadByNameFile, RefusesNonStringValues) {
  // These texts are valid TOML, so the refusal comes from the type of the value. A header counts
  // as a value too: [dbname] makes a top-level key holding a table, and [DBNAME.x] makes DBNAME
  // implicitly. In the last case Dbhost and Dblogin are stored, Dbport = 1 stops the read, and
  // Dbname stays empty.
  const Refused cases[] = {
      {"port as a number", "Dbport = 3306\n", {}, "integer"},
      {"float", "Dbport = 33.06\n", {}, "float"},
      {"boolean", "dbpass = false\n", {}, "boolean"},
      {"date-time", "DBNAME = 1979-05-27T07:32:00Z\n", {}, "datetime"},
      {"array", "Dbhost = ['a', 'b']\n", {}, "array"},
      {"inline table", "Dblogin = { user = 'u' }\n", {}, "inline table"},
      {"header named after a key",
       "Dbhost = 'h'\n[dbname]\nx = 1\n",
       {"h", "", "", "", ""},
       "table"},
      {"implicit table named after a key", "[DBNAME.x]\n", {}, "table"},
      {"array of tables named after a key", "[[Dbport]]\n", {}, "array of tables"},
      {"folded key", "\"Dbpa\xC5\xBF\xC5\xBF\" = 1\n", {}, "integer"},
      // File order: keys before the bad one are set, keys after it are not.
      {"earlier fields kept",
       "Dbhost = 'h'\nDblogin = 'l'\nDbport = 1\nDbname = 'n'\n",
       {"h", "", "l", "", ""},
       "Dbport"},
  };
  expect_refused(cases);
}

// Read whole and parsed whole, a big file still gives its settings.
TEST(ReadByNameFile, TenMebibyteFile) {
  std::string text(configdbtest::kFiveSettings);
  // Adds tables until the text reaches 10 MiB, 10485760 bytes, which stays below the 16 MiB limit
  // tested further down. The table number grows each time, because a repeated header would be
  // refused.
  for (int i = 0; text.size() < (10u << 20); ++i) configdbtest::append_table(text, i);
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  const auto r = configdb::read_by_name_file(dir.write("config.toml", text));
  ASSERT_FALSE(r.error.has_value()) << message_of(r);
  expect_config(r.config, {"h", "1", "l", "p", "n"});
}

// The password must not leak through any message.
TEST(ReadByNameFile, MessageNeverHoldsThePassword) {
  // The password stands in different places around the fault: in a good line before it, in a
  // string that is broken or never closed, unquoted, inside an array, and as a key of an inline
  // table.
  const std::string_view cases[] = {
      "Dbpass = 'TOPSECRET'\nDbport = 3306\n",
      "Dbpass = 'TOPSECRET' x\n",
      "Dbpass = \"TOPSECRET\\z\"\n",
      "Dbpass = \"TOPSECRET\n",
      "Dbpass = TOPSECRET\n",
      "Dbpass = 'TOPSECRET'\nDbpass = 'TOPSECRET'\n",
      "Dbpass = ['TOPSECRET']\n",
      "Dbpass = 'TOPSECRET\n",
      "'Dbpass' = \"TOPSECRET\n",
      "Dbpass = \"\"\"TOPSECRET\n",
      "Dbpass = { TOPSECRET = 1, x }\n",
  };
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    const auto r = configdb::read_by_name_file(dir.write("config.toml", text));
    // Needed for the next check to mean anything: an accepted text has an empty message, in which
    // the password is never found.
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(message_of(r).find("TOPSECRET"), std::string::npos) << message_of(r);
  }
}

TEST(ReadByNameFile, RefusesFilesThatCannotBeRead) {
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  // A regular file, used below as if it were a directory in the middle of a path.
  const std::string plain = dir.write("plain", "Dbhost = 'h'\n");
  ASSERT_EQ(mkdir((dir.path() + "/sub").c_str(), 0755), 0);
  // A plain blocking open of a FIFO for reading waits until a writer comes, so a reader that
  // opened it that way would hang here instead of failing the check.
  ASSERT_EQ(mkfifo((dir.path() + "/fifo").c_str(), 0644), 0);
  // Sparse, so it costs no disk; only its size matters.
  const std::string huge = dir.write("huge", "");
  // 17 MiB, one more than the limit of 16 MiB.
  ASSERT_EQ(truncate(huge.c_str(), off_t{17} << 20), 0);
  struct Case {
    const char* name;
    std::string path;
    const char* reason;
  };
  // The reason for the directory starts with the quote that closes the path, so it matches only
  // directly behind the name. /dev/zero never comes to an end, so it must be refused by its kind
  // and not by reading it.
  const Case cases[] = {
      {"missing file", dir.path() + "/none.toml", "No such file or directory"},
      {"directory", dir.path() + "/sub", "': is a directory"},
      {"path through a file", plain + "/config.toml", "Not a directory"},
      {"empty path", "", "No such file or directory"},
      {"FIFO without a writer", dir.path() + "/fifo", "not a regular file"},
      {"character device", "/dev/zero", "not a regular file"},
      {"larger than any settings file", huge, "larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = configdb::read_by_name_file(c.path);
    ASSERT_TRUE(r.error.has_value());
    // The message must quote the path as it was given; for the empty path this looks for two
    // quotes side by side.
    EXPECT_NE(message_of(r).find("'" + c.path + "'"), std::string::npos) << message_of(r);
    EXPECT_NE(message_of(r).find(c.reason), std::string::npos) << message_of(r);
    expect_config(r.config, {});
  }
  // The same size limit holds for text handed over in memory.
  const std::string big((std::size_t{16} << 20) + 1, '#');
  // The text is one byte over 16 MiB, and being all '#' it is a single valid comment, so only its
  // size can be the reason for the refusal.
  const auto r = configdb::read_config_text(big, "mem.toml");
  ASSERT_TRUE(r.error.has_value());
  EXPECT_NE(message_of(r).find("larger than"), std::string::npos) << message_of(r);
}

// Root reads any file, so the read is made by a child that has dropped to an
// unprivileged user; it reports back through a pipe.
TEST(ReadByNameFile, RefusesAFileItMayNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  SettingsDir dir;
  ASSERT_FALSE(dir.path().empty());
  // mkdtemp makes the directory with mode 0700. Unless it is opened up, the child would be stopped
  // at the directory and the file's own mode would go untested.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string file = dir.write("config.toml", "Dbhost = 'h'\n");
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    // The group goes first: once the user id is no longer root, setgid would not be permitted.
    // Status 2 tells the parent that the switch failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const auto r = configdb::read_by_name_file(file);
    std::string report = r.error ? message_of(r) : "no error";
    // Appends whether Dbhost was filled, so the parent sees the message and the state of the
    // record in one string.
    report += r.config.Dbhost.empty() ? "|empty" : "|set";
    (void)!write(fds[1], report.data(), report.size());
    // Ends the child on the spot. If it ran on, it would carry out the parent's half of the test
    // and then remove the directory through the destructor of `dir`.
    _exit(0);
  }
  // The parent's copy of the write end must be closed before the loop, or read would never see the
  // end of the pipe and would wait forever.
  close(fds[1]);
  std::string report;
  char buf[4096];
  ssize_t got = 0;
  while ((got = read(fds[0], buf, sizeof buf)) > 0)
    report.append(buf, static_cast<std::size_t>(got));
  close(fds[0]);
  int status = 0;
  // Comes after the pipe is drained, so the child cannot be stuck writing while the parent waits
  // for it.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child could not drop privileges";
  EXPECT_NE(report.find("Permission denied"), std::string::npos) << report;
  EXPECT_NE(report.find("'" + file + "'"), std::string::npos) << report;
  EXPECT_NE(report.find("|empty"), std::string::npos) << report;
}

}  // namespace
