// Helpers for the client tests against the fixture server.
#include "client_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "db.h"

namespace mysqldb {

// The process id separates test processes and the counter separates calls within one: stem "gdc_t"
// in process 412 gives "gdc_t_412_1", then "gdc_t_412_2". The counter has no lock, so calls must
// not overlap between threads.
std::string unique_name(std::string_view stem) {
  static int counter = 0;
  ++counter;
  return std::string(stem) + "_" + std::to_string(getpid()) + "_" + std::to_string(counter);
}

mysql::Settings db_settings(const std::string& user, const std::string& password) {
  return gdtest::client_settings(user, password);
}

namespace {

void create_user(const std::string& user, const std::string& auth) {
  gdtest::admin_sql("CREATE USER " + sql_literal(user) + "@'%' " + auth + "; GRANT ALL ON " +
                    gdtest::test_db().database + ".* TO " + sql_literal(user) + "@'%'");
}

}  // namespace

std::string native_user(std::string_view stem, const std::string& password) {
  std::string user = unique_name(stem);
  create_user(user,
              "IDENTIFIED VIA mysql_native_password USING PASSWORD(" + sql_literal(password) + ")");
  return user;
}

// The name is fixed before the account is created, because the destructor drops the account by
// that same name.
MethodUser::MethodUser(std::string_view stem, const std::string& auth) : name_(unique_name(stem)) {
  create_user(name_, auth);
}

MethodUser::~MethodUser() { gdtest::admin_sql("DROP USER " + sql_literal(name_) + "@'%'"); }

std::expected<std::vector<Row>, mysql::Error> fetch_all(mysql::Pool& pool, std::string_view sql) {
  auto rows = pool.query(sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Row> out;
  while (rows->next()) {
    Row r;
    for (const mysql::Value& v : rows->row()) {
      if (v) {
        // The Row gets its own copy of the text, and an SQL NULL stays distinct from an empty
        // string.
        r.emplace_back(std::string(*v));
      } else {
        r.emplace_back(std::nullopt);
      }
    }
    out.push_back(std::move(r));
  }
  // next() returns false at the end of the rows and also on a failure, so without this check a
  // result cut short would pass for a whole one.
  std::optional<mysql::Error> failed = rows->error();
  if (failed) return std::unexpected(*failed);
  rows->close();
  return out;
}

namespace {

const char* kind_name(mysql::ErrorKind kind) {
  switch (kind) {
    case mysql::ErrorKind::io:
      return "io";
    case mysql::ErrorKind::framing:
      return "framing";
    case mysql::ErrorKind::network:
      return "network";
    case mysql::ErrorKind::protocol:
      return "protocol";
    case mysql::ErrorKind::server:
      return "server";
    case mysql::ErrorKind::auth:
      return "auth";
  }
  return "?";
}

}  // namespace

std::string describe(const mysql::Error& e) {
  std::string out = "kind=";
  out += kind_name(e.kind);
  out += " code=";
  out += std::to_string(e.server_code);
  out += " ";
  out += e.message;
  return out;
}

std::string describe(const std::optional<mysql::Error>& e) {
  return e ? describe(*e) : std::string("no error");
}

namespace {

std::uint64_t file_size(const std::string& path) {
  // Opened at its end, so the read position is the size. A file that cannot be opened counts as
  // size 0.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return 0;
  return static_cast<std::uint64_t>(f.tellg());
}

}  // namespace

LogSince::LogSince() : offset_(file_size(gdtest::test_db().general_log)) {}

// Reads the log afresh on each call, so a later call also sees what was written in between.
std::vector<LogEntry> LogSince::entries() const {
  std::ifstream f(gdtest::test_db().general_log, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset_));
  std::ostringstream text;
  text << f.rdbuf();
  return gdtest::log_entries(text.str());
}

std::vector<std::uint64_t> LogSince::connects_of(const std::string& user) const {
  std::vector<std::uint64_t> ids;
  for (const LogEntry& e : entries()) {
    // The "@" ends the name: without it, user gdc_a_7_1 would also match the entries of
    // gdc_a_7_10.
    if (e.command == "Connect" && e.argument.starts_with(user + "@")) ids.push_back(e.thread);
  }
  return ids;
}

std::vector<LogEntry> LogSince::of_thread(std::uint64_t thread) const {
  std::vector<LogEntry> out;
  for (LogEntry& e : entries()) {
    if (e.thread == thread) out.push_back(std::move(e));
  }
  return out;
}

ChildOutcome run_in_child(const std::function<std::string()>& body) {
  ChildOutcome outcome;
  int fds[2];
  if (pipe(fds) != 0) {
    outcome.text = "pipe failed";
    return outcome;
  }
  (void)std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    (void)close(fds[0]);
    std::string text = body();
    std::size_t at = 0;
    // write() may take only part of the text, so the rest is sent from where it stopped.
    while (at < text.size()) {
      ssize_t n = write(fds[1], text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    // Leaves without running exit handlers or static destructors, which belong to the parent's
    // copy of the test program.
    _exit(0);
  }
  (void)close(fds[1]);
  if (pid < 0) {
    (void)close(fds[0]);
    outcome.text = "fork failed";
    return outcome;
  }
  char buf[512];
  ssize_t n;
  // The pipe is drained before waiting: a child whose text exceeds the pipe's buffer blocks in
  // write() until someone reads, and waiting first would deadlock. The loop ends once every write
  // end is closed, the parent's own included.
  while ((n = read(fds[0], buf, sizeof buf)) > 0) {
    outcome.text.append(buf, static_cast<std::size_t>(n));
  }
  (void)close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    outcome.text += " (wait failed)";
    return outcome;
  }
  outcome.exited = WIFEXITED(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

bool rewrite_file(const std::string& path, const std::string& content) {
  // Without O_CREAT a missing file is a failure. Truncating in place keeps a bind mount of the
  // file showing the new content, which renaming another file over it would not.
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return false;
  bool ok = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // close() comes first in the condition so that the descriptor is released even after a failed
  // write.
  return close(fd) == 0 && ok;
}

ChildOutcome run_with_files(
    const std::vector<FileOver>& files,
    const std::function<std::string(const std::vector<std::string>&)>& body) {
  std::vector<std::string> paths;
  for (const FileOver& f : files) {
    char path[] = "/tmp/gdc-file-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) break;
    (void)close(fd);
    paths.emplace_back(path);
    if (!rewrite_file(path, f.content)) break;
  }
  ChildOutcome outcome;
  if (paths.size() != files.size()) {
    outcome.text = "could not write the temporary files";
  } else {
    outcome = run_in_child([&]() -> std::string {
      // Needs the privilege to create a mount namespace; a refusal comes back as the outcome's
      // text, with the child still exiting normally.
      if (unshare(CLONE_NEWNS) != 0) return "unshare failed";
      // A new namespace can inherit shared propagation, and the binds below would then show up in
      // the parent's mounts too.
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return "making / private failed";
      }
      for (std::size_t i = 0; i < files.size(); ++i) {
        // A bind mount needs an existing target, so each target must already be there.
        if (mount(paths[i].c_str(), files[i].target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return "binding " + files[i].target + " failed";
        }
      }
      return body(paths);
    });
  }
  // By now the child has been waited for, so the names can go; the parent removes them on the
  // failure path too.
  for (const std::string& p : paths) (void)unlink(p.c_str());
  return outcome;
}

}  // namespace mysqldb
