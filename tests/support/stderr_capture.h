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
  // client_lines(text()).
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

// The lines of parse_client_lines, each from its place mark on
// ("login: ..."), each checked (as a test failure) for the fixed stamp; a
// line without the shape keeps it all, so a comparison shows it.
std::vector<std::string> marked_texts(const std::string& captured);

// One client line of the fixed stamp from its place mark on; "" when the
// line does not have the whole shape.
std::string marked_text(std::string_view line);

// Standard error of the client or the service in its pieces: each line that
// begins "[mysql] " (wherever the pass's marks left it) with its line feed,
// and the runs of anything else between them.
struct Piece {
  bool line = false;
  std::string text;
  bool operator==(const Piece&) const = default;
};
std::vector<Piece> pieces(std::string_view err);
// The line pieces: each "[mysql] " line, with its line feed if it has one.
std::vector<std::string> client_lines(std::string_view err);
// The bytes outside them: the pass's marks.
std::size_t marks_in(std::string_view err);

// A line (or its text) saying the server closed the connection under the
// client: end of stream, a reset, or a broken pipe.
bool closed_connection_text(std::string_view text);

// A TCP port on 127.0.0.1 on which nothing listens right now.
std::string closed_port();

}  // namespace gdtest
