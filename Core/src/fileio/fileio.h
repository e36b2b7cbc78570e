// fileio: an owned file descriptor, reading a small regular file whole, and
// writes that must end the process when their reader has gone. Used for the
// settings file, zone files, the client's sockets and standard error.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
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
// ("open: No such file or directory"), or "not a regular file", or
// "larger than N bytes".
struct ReadError {
  std::string text;
};

// The whole contents of the regular file at `path`, at most `max_bytes`.
// The open does not block, so a FIFO or device in the file's place is
// refused at once instead of holding the caller.
std::expected<std::string, ReadError> read_regular_file(const std::string& path,
                                                        std::size_t max_bytes);

// How write_or_die() takes a write that moved only part of the bytes.
enum class ShortWrite {
  lose_rest,   // one write(2) only: a line is written whole or not at all
  write_rest,  // further writes until all is out or one fails
};

// Writes `bytes` to `fd`, again after EINTR; any other failure is dropped.
// A reader that has gone ends the process by SIGPIPE even while the caller
// keeps SIGPIPE blocked; it returns only if SIGPIPE is ignored or handled.
void write_or_die(int fd, std::span<const std::byte> bytes, ShortWrite rest);

}  // namespace fileio
