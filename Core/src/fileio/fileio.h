// fileio: an owned file descriptor and reading a small regular file whole.
// Used for the settings file, zone files and the client's sockets.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace fileio {

// Owns one descriptor and closes it when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  int release() noexcept;
  void reset() noexcept;

 private:
  int fd_;
};

// Why a read failed: the failing call and the system's reason
// ("open: No such file or directory"), or "is a directory", "not a regular
// file" or "larger than N bytes".
struct ReadError {
  std::string text;
};

// The whole contents of the regular file at `path`, at most `max_bytes`.
// The open does not block, so a FIFO or device in the file's place is
// refused at once instead of holding the caller.
std::expected<std::string, ReadError> read_regular_file(const std::string& path,
                                                        std::size_t max_bytes);

}  // namespace fileio
