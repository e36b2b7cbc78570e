// group_days-check-config --connect against the throwaway MariaDB: the one
// line and exit status for a login that works and for each way it fails,
// and that the password never reaches either stream.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "db.h"
#include "local_date.h"
#include "meter_db.h"
#include "service.h"
#include "stderr_capture.h"

namespace {

constexpr auto kLimit = std::chrono::seconds(60);
const char* const kUser = "gd_check_user";
const char* const kPassword = "Zq7-check-pw-Xv";  // distinctive, so a leak shows
const char* const kWrongPassword = "Wr0ng-zebra-pw-K3";

// The checker runs with TZ=UTC, so its date is the UTC date.
localdate::Date utc_today() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  if (gmtime_r(&now, &t) == nullptr) ADD_FAILURE() << "no UTC time";
  return {t.tm_year + 1900LL, t.tm_mon + 1LL, static_cast<std::int64_t>(t.tm_mday)};
}

bool same_date(const localdate::Date& a, const localdate::Date& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

std::string settings(const std::string& host, const std::string& port, const std::string& password,
                     const std::string& db) {
  return "Dbhost = '" + host + "'\nDbport = '" + port + "'\nDblogin = '" + kUser + "'\nDbpass = '" +
         password + "'\nDbname = '" + db + "'\n";
}

// The TLS keys for the fixture's files `ca` (a path under its TLS directory;
// empty: no Dbsslca), and the client's pair when given.
std::string tls_keys(const std::string& mode, const std::string& ca, const std::string& cert = "",
                     const std::string& key = "") {
  const std::string dir = gdtest::test_db().tls + "/";
  std::string t = "Dbsslmode = '" + mode + "'\n";
  if (!ca.empty()) t += "Dbsslca = '" + dir + ca + "'\n";
  if (!cert.empty()) t += "Dbsslcert = '" + dir + cert + "'\nDbsslkey = '" + key + "'\n";
  return t;
}

// A resolver that only loopback hears, so that the failed lookup of a
// .invalid name sends nothing beyond this machine.
class LoopbackResolver {
 public:
  LoopbackResolver() {
    char templ[] = "/tmp/gd-resolv-XXXXXX";
    const int fd = mkstemp(templ);
    if (fd < 0) return;
    close(fd);
    path_ = templ;
    std::ofstream(path_, std::ios::trunc) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  }
  LoopbackResolver(const LoopbackResolver&) = delete;
  LoopbackResolver& operator=(const LoopbackResolver&) = delete;
  ~LoopbackResolver() {
    if (!path_.empty()) (void)std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

gdtest::ServiceResult check_connect(const std::string& settings_text,
                                    const LoopbackResolver& resolver) {
  gdtest::ServiceOptions o;
  o.binary = GD_CHECKER;
  o.args = {"--connect"};
  o.settings = settings_text;
  o.env = {"TZ=UTC"};
  o.binds = {{resolver.path(), "/etc/resolv.conf"}};
  return gdtest::run_service(o, kLimit);
}

// Every line of `err` but the last is the client's own.
std::string last_line_of_client_output(const std::string& err) {
  const auto p = gdtest::pieces(err);
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    EXPECT_TRUE(p[i].line) << "stray line in: " << err;
  }
  return p.empty() ? std::string() : p.back().text;
}

// Hourly rows of log source 3 on `d`, one with a zero meter, and rows the
// select leaves out.
void fill_few(const std::string& db, const localdate::Date& d) {
  const std::string y = std::to_string(d.year), m = std::to_string(d.month),
                    day = std::to_string(d.day);
  auto row = [&](const char* id, const char* meter, const char* hour, const char* loginfo) {
    return gdtest::MeterRow{id, meter, "7", "1", y, m, day, hour, loginfo};
  };
  gdtest::insert_rows(db,
                      {
                          row("1", "1", "1", "3"), row("2", "1", "2", "3"), row("3", "2", "1", "3"),
                          row("4", "0", "1", "3"),  // zero meter: delivered, not copied
                          row("5", "1", "3", "2"),  // other log source
                          row("6", "1", "0", "3"),  // a day row
                      });
}

TEST(CheckConnect, OneLineForEachOutcomeAndNeverThePassword) {
  const gdtest::TestDb& server = gdtest::test_db();
  ASSERT_FALSE(server.port.empty());
  const std::string few = "gd_check_few", many = "gd_check_many";
  gdtest::create_meter_db(few, gdtest::ColumnType::integer);
  gdtest::create_meter_db(many, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, few);
  gdtest::admin_sql(std::string("GRANT SELECT, UPDATE ON ") + many + ".meterdatahour TO '" + kUser +
                    "'@'%'");
  LoopbackResolver resolver;
  ASSERT_FALSE(resolver.path().empty());

  struct Case {
    const char* name;
    std::string settings;
    int status;
    // Exact for stdout; a prefix and suffix of the last stderr line.
    std::string out;
    std::string err_prefix;
    std::string err_suffix;
  };
  const std::string closed = gdtest::closed_port();
  const std::string few_ok = "ok: logged in to 127.0.0.1:" + server.port +
                             " as gd_check_user (mysql_native_password); today's select delivers "
                             "11 rows, 3 would be copied\n";
  const std::string tls_dir = server.tls + "/";
  // The client's key, readable by all: told, and used.
  const std::string open_key = "/tmp/gd-check-open-" + std::to_string(getpid()) + ".key";
  {
    std::ofstream(open_key, std::ios::trunc) << gdtest::read_text_file(tls_dir + "client.key");
    ASSERT_EQ(chmod(open_key.c_str(), 0644), 0);
  }
  const std::vector<Case> cases = {
      {"TLS, certificate verified",
       settings("127.0.0.1", server.port, kPassword, few) + tls_keys("VERIFY_IDENTITY", "ca.pem"),
       0, few_ok + "ok: over TLSv1.3, TLS_AES_256_GCM_SHA384, verified CN=localhost\n", "", ""},
      {"TLS, certificate not checked",
       settings("127.0.0.1", server.port, kPassword, few) + tls_keys("REQUIRED", ""), 0,
       few_ok + "ok: over TLSv1.3, TLS_AES_256_GCM_SHA384, certificate not checked\n", "", ""},
      {"TLS, certificate of another CA",
       settings("127.0.0.1", server.port, kPassword, few) + tls_keys("VERIFY_CA", "other-ca.pem"),
       1, "", "connect failed: server certificate refused: ", "\n"},
      {"TLS, the key not the certificate's",
       settings("127.0.0.1", server.port, kPassword, few) +
           tls_keys("VERIFY_CA", "ca.pem", "client.pem", tls_dir + "server.key"),
       1, "", "Dbsslkey '" + tls_dir + "server.key' does not match Dbsslcert '", "\n"},
      {"TLS, key file readable by others",
       settings("127.0.0.1", server.port, kPassword, few) +
           tls_keys("VERIFY_CA", "ca.pem", "client.pem", open_key),
       0, few_ok + "ok: over TLSv1.3, TLS_AES_256_GCM_SHA384, verified CN=localhost\n",
       "warning: key file (Dbsslkey) '" + open_key +
           "' can be read by others than its owner and group (mode 0644)\n",
       ""},
      // Three leaves, the zero-meter leaf, and ROLLUP's rows: per meter
      // (meter, parameter) and (meter); one over all.
      {"few rows", settings("127.0.0.1", server.port, kPassword, few), 0,
       "ok: logged in to 127.0.0.1:" + server.port +
           " as gd_check_user (mysql_native_password); today's select delivers 11 rows, 3 "
           "would be copied\n",
       "", ""},
      // 100 meters of 10 parameters: 1000 leaves, 1000 + 100 + 1 summaries.
      {"empty host, a thousand rows", settings("", server.port, kPassword, many), 0,
       "ok: logged in to 127.0.0.1:" + server.port +
           " as gd_check_user (mysql_native_password); today's select delivers 2,101 rows, "
           "1,000 would be copied\n",
       "", ""},
      {"wrong password", settings("127.0.0.1", server.port, kWrongPassword, few), 1, "",
       "connect failed: Access denied for user 'gd_check_user'@'", " [1045]\n"},
      {"unknown port name", settings("127.0.0.1", "no-such-gd-port", kPassword, few), 1, "",
       "connect failed: unknown port tcp/no-such-gd-port\n", ""},
      {"host that does not resolve", settings("gd-check.invalid", server.port, kPassword, few), 1,
       "", "connect failed: lookup gd-check.invalid: ", ""},
      {"closed port", settings("127.0.0.1", closed, kPassword, few), 1, "",
       "connect failed: dial tcp 127.0.0.1:" + closed + ": connect: Connection refused\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gdtest::ServiceResult r;
    // The rows are for the date the checker will read; should midnight
    // pass during the run, once more with the new date.
    for (int attempt = 0; attempt < 2; ++attempt) {
      const localdate::Date d = utc_today();
      std::string wipe = "DELETE FROM " + few;
      wipe += ".meterdatahour; DELETE FROM ";
      wipe += many;
      wipe += ".meterdatahour";
      gdtest::admin_sql(wipe);
      fill_few(few, d);
      gdtest::insert_pairs(many, static_cast<int>(d.year), static_cast<int>(d.month),
                           static_cast<int>(d.day), 1000);
      r = check_connect(c.settings, resolver);
      if (same_date(d, utc_today())) break;
    }
    ASSERT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    const std::string last = last_line_of_client_output(r.err);
    if (c.status == 0) {
      EXPECT_EQ(r.err.find("connect failed"), std::string::npos) << r.err;
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_EQ(last.rfind(c.err_prefix, 0), 0U) << r.err;
      ASSERT_GE(last.size(), c.err_suffix.size()) << r.err;
      EXPECT_EQ(last.substr(last.size() - c.err_suffix.size()), c.err_suffix) << r.err;
      EXPECT_EQ(last.back(), '\n') << r.err;
    }
    for (const char* pw : {kPassword, kWrongPassword}) {
      EXPECT_EQ(r.out.find(pw), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(pw), std::string::npos) << r.err;
    }
  }
  (void)std::remove(open_key.c_str());
}

}  // namespace
