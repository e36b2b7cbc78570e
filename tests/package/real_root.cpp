// real_root COMMAND [ARGS...]: runs COMMAND in a mount namespace of its own
// whose root is the chroot this is started in, entered with pivot_root. The
// kernel refuses user namespaces to a chrooted process (one whose root is not
// its mount namespace's), and the booted package test's units need them;
// after this the process is no longer chrooted, yet sees the same files and
// mounts. The caller's mount namespace is left alone.
// Exits 3 when the process is not in a chroot, 1 when a step fails.
// real_root --chrooted: exits 0 in a chroot, 3 elsewhere, and runs nothing.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

int fail(const std::string& step) {
  (void)std::fprintf(stderr, "real_root: %s: %s\n", step.c_str(), std::strerror(errno));
  return 1;
}

// A directory descriptor; exec closes it too (O_CLOEXEC).
struct Dir {
  explicit Dir(const char* path) : fd(open(path, O_PATH | O_DIRECTORY | O_CLOEXEC)) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// One directory across mounts too: the same inode on the same mount.
struct Place {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint64_t ino = 0;
  std::uint64_t mount = 0;
  bool operator==(const Place&) const = default;
};

bool place_of(int dir, const char* path, Place& out) {
  struct statx s{};
  const int flags = *path == '\0' ? AT_EMPTY_PATH : 0;
  if (statx(dir, path, flags, STATX_INO | STATX_MNT_ID, &s) != 0) return false;
  if ((s.stx_mask & STATX_MNT_ID) == 0) {
    errno = ENOSYS;
    return false;
  }
  out = {s.stx_dev_major, s.stx_dev_minor, s.stx_ino, s.stx_mnt_id};
  return true;
}

// Out to the namespace's own root: after a chroot into a directory below,
// the working directory is outside the root, where ".." climbs to the top.
int leave_chroot(const Dir& chroot_root) {
  char below[] = "/tmp/real_root.XXXXXX";
  if (mkdtemp(below) == nullptr) return fail("mkdtemp /tmp/real_root.XXXXXX");
  const bool moved = chroot(below) == 0;
  const int err = errno;
  if (unlinkat(chroot_root.fd, below + 1, AT_REMOVEDIR) != 0) {
    return fail(std::string("rmdir ") + below);
  }
  errno = err;
  if (!moved) return fail("chroot");
  if (fchdir(chroot_root.fd) != 0) return fail("fchdir");
  Place here;
  if (!place_of(AT_FDCWD, ".", here)) return fail("statx .");
  while (true) {
    if (chdir("..") != 0) return fail("chdir ..");
    Place up;
    if (!place_of(AT_FDCWD, ".", up)) return fail("statx ..");
    if (up == here) break;
    here = up;
  }
  if (chroot(".") != 0) return fail("chroot to the namespace's root");
  return 0;
}

// The chroot's directory bound onto itself, with the mounts below it, so
// that it is a mount; then that mount becomes the root.
int enter(const Dir& chroot_root) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return fail("mount --make-rprivate /");
  }
  const std::string link = "/proc/self/fd/" + std::to_string(chroot_root.fd);
  char dir[PATH_MAX];
  const ssize_t n = readlink(link.c_str(), dir, sizeof dir - 1);
  if (n <= 0) return fail("readlink " + link);
  dir[n] = '\0';
  if (mount(dir, dir, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fail(std::string("mount --rbind ") + dir);
  }
  const Dir old_root("/");
  if (old_root.fd < 0) return fail("open /");
  if (chdir(dir) != 0) return fail(std::string("chdir ") + dir);
  // The old root ends up stacked on the new one, at ".", and is taken away.
  if (syscall(SYS_pivot_root, ".", ".") != 0) return fail("pivot_root");
  if (fchdir(old_root.fd) != 0) return fail("fchdir");
  if (umount2(".", MNT_DETACH) != 0) return fail("umount the old root");
  if (chdir("/") != 0) return fail("chdir /");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fputs("usage: real_root COMMAND [ARGS...]\n", stderr);
    return 2;
  }
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return fail("getcwd");
  // Everything below happens to copies of the caller's mounts.
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare(CLONE_NEWNS)");
  const Dir chroot_root("/");
  if (chroot_root.fd < 0) return fail("open /");
  if (const int rc = leave_chroot(chroot_root); rc != 0) return rc;
  Place top;
  Place own;
  if (!place_of(AT_FDCWD, "/", top) || !place_of(chroot_root.fd, "", own)) return fail("statx /");
  const bool probe = std::strcmp(argv[1], "--chrooted") == 0;
  if (top == own) {
    if (!probe) (void)std::fputs("real_root: not in a chroot\n", stderr);
    return 3;
  }
  if (probe) return 0;
  if (const int rc = enter(chroot_root); rc != 0) return rc;
  if (chdir(cwd) != 0) return fail(std::string("chdir ") + cwd);
  execvp(argv[1], argv + 1);
  return fail(std::string("exec ") + argv[1]);
}
