// Logins of the service's client, for scripts/bench: K times a fresh pool
// and its first statement, which logs in, then a second statement on the
// same connection; a login's time is the first's less the second's. Only the
// first runs inside login_probe_measured, the one function the bench's
// callgrind run counts (--toggle-collect).
//   login_probe HOST PORT USER PASSWORD DATABASE K [CA]
// With CA (a PEM file) the logins use TLS, VERIFY_IDENTITY against it.
// Prints the median login in seconds and the newest login's TLS summary;
// exits 1 unless every statement succeeded, over TLS when CA is given.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "mysql_client.h"
#include "probe_settings.h"

extern "C" [[gnu::noinline]] bool login_probe_measured(const mysql::Settings* settings,
                                                       std::optional<mysql::Pool>* pool) {
  pool->emplace(*settings);
  return (*pool)->exec("DO 1").has_value();
}

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    (void)std::fputs("usage: login_probe HOST PORT USER PASSWORD DATABASE K [CA]\n", stderr);
    return 2;
  }
  const long k = std::strtol(argv[6], nullptr, 10);
  if (k < 1) return 2;
  auto settings = probe::settings_from(argv, argc == 8 ? argv[7] : nullptr, "login_probe");
  if (!settings) return 2;
  mysql::Settings& s = *settings;
  using Clock = std::chrono::steady_clock;
  std::vector<double> logins;
  std::string summary;
  for (long i = 0; i < k; ++i) {
    std::optional<mysql::Pool> pool;
    const auto t0 = Clock::now();
    const bool first = login_probe_measured(&s, &pool);
    const auto t1 = Clock::now();
    if (!first || !pool) {
      (void)std::fputs("login_probe: the login failed\n", stderr);
      return 1;
    }
    const bool second = pool->exec("DO 1").has_value();
    const auto t2 = Clock::now();
    if (!second) {
      (void)std::fputs("login_probe: a statement failed\n", stderr);
      return 1;
    }
    logins.push_back(std::chrono::duration<double>((t1 - t0) - (t2 - t1)).count());
    summary = pool->tls_summary();
  }
  if (argc == 8 && summary.empty()) {
    (void)std::fputs("login_probe: the login was not over TLS\n", stderr);
    return 1;
  }
  const auto mid = logins.begin() + static_cast<std::ptrdiff_t>(logins.size() / 2);
  std::nth_element(logins.begin(), mid, logins.end());
  (void)std::printf("%.6f %s\n", *mid, summary.empty() ? "plain" : summary.c_str());
  return 0;
}
