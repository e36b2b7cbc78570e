/* The benchmark's reference: the service's statement stream through the
 * MariaDB C connector. Not part of the service; built and run by
 * scripts/bench only.
 *   reference HOST PORT USER PASSWORD DATABASE SELECT SESSION [CA]
 * SELECT is the text of the service's select (gd_select YEAR MONTH DAY 0).
 * SESSION, unless empty, is the statement the service sends on each new
 * connection of its own besides the character set (against MySQL, the one
 * that takes ONLY_FULL_GROUP_BY off); it is sent once on each connection.
 * With CA (a PEM file) both connections use TLS and check the server's
 * certificate and name against it, as the service's VERIFY_IDENTITY.
 * One '.' per delivered row on standard error, unbuffered; at the end one
 * line on standard output: user and system CPU seconds, peak RSS and
 * private RSS in KiB, and the seconds of the second connection's login (the
 * first pays for the library's own set-up), SESSION included, as the
 * service's login_probe counts its "SET NAMES". */
#include <errno.h>
#include <inttypes.h>
#include <mysql.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

static int read_integer(const char* s, unsigned long len, int64_t* out) {
  if (s == NULL || len == 0) return 0;
  int negative = 0;
  unsigned long i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == len) return 0;
  uint64_t limit = negative ? (uint64_t)INT64_MAX + 1 : (uint64_t)INT64_MAX, m = 0;
  for (; i < len; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    uint64_t d = (uint64_t)(s[i] - '0');
    if (m > (limit - d) / 10) return 0;
    m = m * 10 + d;
  }
  *out = negative ? (int64_t)(0 - m) : (int64_t)m;
  return 1;
}

static long status_kib(const char* key) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long v = -1;
  size_t n = strlen(key);
  while (f && fgets(line, sizeof line, f)) {
    if (strncmp(line, key, n) == 0) v = strtol(line + n, NULL, 10);
  }
  if (f) fclose(f);
  return v;
}

static MYSQL* open_connection(char** argv, const char* session, const char* ca) {
  MYSQL* c = mysql_init(NULL);
  mysql_optionsv(c, MYSQL_SET_CHARSET_NAME, "utf8");
  unsigned int tcp = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(c, MYSQL_OPT_PROTOCOL, &tcp);
  if (ca != NULL) {
    my_bool yes = 1;
    mysql_optionsv(c, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_optionsv(c, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &yes);
    mysql_optionsv(c, MYSQL_OPT_SSL_CA, ca);
  }
  if (!mysql_real_connect(c, argv[1], argv[3], argv[4], argv[5], (unsigned)atoi(argv[2]), NULL,
                          0)) {
    fprintf(stdout, "connect: %s\n", mysql_error(c));
    exit(1);
  }
  if (ca != NULL && mysql_get_ssl_cipher(c) == NULL) {
    fprintf(stdout, "connect: not over TLS\n");
    exit(1);
  }
  if (session[0] != '\0' && mysql_real_query(c, session, (unsigned long)strlen(session)) != 0) {
    fprintf(stdout, "session: %s\n", mysql_error(c));
    exit(1);
  }
  return c;
}

static double seconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) return 2;
  const char* session = argv[7];
  const char* ca = argc == 9 ? argv[8] : NULL;
  MYSQL* rows_conn = open_connection(argv, session, ca);
  double t0 = seconds();
  MYSQL* update_conn = open_connection(argv, session, ca);
  double login = seconds() - t0;
  /* The service's own select, as scripts/bench has it from gd_select. */
  if (mysql_real_query(rows_conn, argv[6], (unsigned long)strlen(argv[6])) != 0) return 1;
  char sql[512];
  int n;
  MYSQL_RES* res = mysql_use_result(rows_conn);
  if (res == NULL) return 1;
  MYSQL_ROW row;
  while ((row = mysql_fetch_row(res)) != NULL) {
    (void)!write(2, ".", 1);
    unsigned long* len = mysql_fetch_lengths(res);
    int64_t v[8];
    int ok = mysql_num_fields(res) == 8;
    for (int i = 0; ok && i < 8; ++i) ok = read_integer(row[i], len[i], &v[i]);
    if (!ok || v[3] == 0 || v[1] == 0 || v[4] == 0 || v[5] == 0 || v[6] == 0 || v[7] == 0) continue;
    n = snprintf(sql, sizeof sql,
                 "update meterdatahour set value = %" PRId64 " where meter_id = %" PRId64
                 " and parameter_id = %" PRId64 " and year=%" PRId64 " and month=%" PRId64
                 " and day=%" PRId64 " and hour=0 ",
                 v[2], v[1], v[3], v[4], v[5], v[6]);
    (void)mysql_real_query(update_conn, sql, (unsigned long)n);
  }
  mysql_free_result(res);
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("%ld.%06ld %ld.%06ld %ld %ld %.6f\n", (long)ru.ru_utime.tv_sec,
         (long)ru.ru_utime.tv_usec, (long)ru.ru_stime.tv_sec, (long)ru.ru_stime.tv_usec,
         status_kib("VmHWM:"), status_kib("RssAnon:"), login);
  fflush(stdout);
  _exit(0); /* as the service, which never closes its connections */
}
