// gd_seccomp_run ALLOWED PROGRAM [ARGS...]: runs PROGRAM under a seccomp
// filter that allows only the system calls named in the file ALLOWED (one a
// line) and fails every other with EPERM, as the unit's SystemCallFilter=
// with SystemCallErrorNumber=EPERM does; for a test of the unit's filter
// without systemd.
#include <seccomp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

namespace {

struct FilterFree {
  void operator()(void* ctx) const { seccomp_release(ctx); }
};

int fail(const std::string& what, int err) {
  (void)std::fprintf(stderr, "gd_seccomp_run: %s: %s\n", what.c_str(), std::strerror(err));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    (void)std::fputs("usage: gd_seccomp_run ALLOWED PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  std::ifstream names(argv[1]);
  if (!names) return fail(argv[1], errno);
  const std::unique_ptr<void, FilterFree> ctx(seccomp_init(SCMP_ACT_ERRNO(EPERM)));
  if (!ctx) return fail("seccomp_init", ENOMEM);
  std::string name;
  int allowed = 0;
  while (std::getline(names, name)) {
    // Names this architecture lacks (systemd's groups span several) are skipped.
    const int nr = seccomp_syscall_resolve_name(name.c_str());
    if (nr == __NR_SCMP_ERROR) continue;
    const int rc = seccomp_rule_add(ctx.get(), SCMP_ACT_ALLOW, nr, 0);
    if (rc != 0) return fail("seccomp_rule_add " + name, -rc);
    ++allowed;
  }
  if (allowed == 0) return fail("no system call allowed", EINVAL);
  // NO_NEW_PRIVS is set by seccomp_load (the default SCMP_FLTATR_CTL_NNP).
  if (const int rc = seccomp_load(ctx.get()); rc != 0) return fail("seccomp_load", -rc);
  execv(argv[2], argv + 2);
  return fail(std::string("execv ") + argv[2], errno);
}
