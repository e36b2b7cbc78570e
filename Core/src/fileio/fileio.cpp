// Owned descriptors and capped whole-file reads.
#include "fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace fileio {

// Closes the descriptor held so far, then takes the other's through release(), which leaves the
// source at -1 so that one owner closes it. Without the self check, reset() would close the very
// descriptor being moved.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int Fd::release() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

ReadError system_error(std::string_view call, int err) {
  std::string t(call);
  t += ": ";
  t += std::strerror(err);
  return ReadError{std::move(t)};
}

}  // namespace

std::expected<std::string, ReadError> read_regular_file(const std::string& path,
                                                        std::size_t max_bytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return std::unexpected(system_error("open", errno));
  struct stat st{};
  // Asks about the open descriptor, not the path, so the type and size checks apply to the file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_error("fstat", errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{"is a directory"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{"not a regular file"});
  const auto too_large = [&] {
    return std::unexpected(ReadError{"larger than " + std::to_string(max_bytes) + " bytes"});
  };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  // The size can change while the file is read; the cap holds whatever it says.
  std::array<char, 65536> buf;
  while (true) {
    const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // errno is copied as an argument before fd's destructor calls close, which could change it.
      return std::unexpected(system_error("read", errno));
    }
    if (got == 0) return text;
    // text never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 100 and 90 bytes
    // held, 10 more fit and 11 are refused.
    if (static_cast<std::size_t>(got) > max_bytes - text.size()) return too_large();
    text.append(buf.data(), static_cast<std::size_t>(got));
  }
}

}  // namespace fileio
