// File descriptor 2 into a memory file and back.
#include "stderr_capture.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace gdtest {

StderrCapture::StderrCapture() {
  (void)std::fflush(stderr);
  file_ = memfd_create("captured-stderr", MFD_CLOEXEC);
  saved_ = dup(2);
  if (file_ < 0 || saved_ < 0 || dup2(file_, 2) < 0) ADD_FAILURE() << "cannot capture stderr";
}

StderrCapture::~StderrCapture() {
  (void)std::fflush(stderr);
  if (saved_ >= 0) {
    (void)dup2(saved_, 2);
    (void)close(saved_);
  }
  if (file_ >= 0) (void)close(file_);
}

std::string StderrCapture::text() const {
  (void)std::fflush(stderr);
  std::string out;
  if (file_ < 0) return out;
  char buf[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::client_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(text());
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t at = line.find("[mysql] ");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

}  // namespace gdtest
