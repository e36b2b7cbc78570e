// What every client test needs: a capture of file descriptor 2, the
// "[mysql] " lines taken apart, the fixed clock the tests give the client,
// and a port where nothing listens.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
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

// The calendar time the tests hand the client, and how its lines show it.
std::tm fixed_local_time();
inline constexpr std::string_view kFixedStamp = "2026/03/04 05:06:07";

// A "[mysql] " diagnostic line taken apart.
struct ClientLine {
  std::string time;   // "YYYY/MM/DD HH:MM:SS"
  std::string place;  // "login", "query", ...
  std::string text;
};

// Every line of `captured` that holds "[mysql]"; a line of that kind that
// does not have the whole shape comes back with an empty place and the raw
// line as its text, so a comparison of texts shows it.
std::vector<ClientLine> parse_client_lines(const std::string& captured);

// A TCP port on 127.0.0.1 on which nothing listens right now.
std::string closed_port();

}  // namespace gdtest
