// Captures what the test process writes on file descriptor 2.
#pragma once

#include <string>
#include <vector>

namespace gdtest {

// Redirects file descriptor 2 into a memory file while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // What was written so far.
  std::string text() const;
  // The lines beginning "[mysql] ".
  std::vector<std::string> client_lines() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace gdtest
