// File descriptor 2 into a memory file and back; the client's lines taken
// apart; the fixed clock; a closed port.
#include "stderr_capture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

namespace gdtest {

StderrCapture::StderrCapture() {
  (void)std::fflush(stderr);
  file_ = memfd_create("captured-stderr", MFD_CLOEXEC);
  // Kept from the processes the test starts: a server started meanwhile
  // would hold the test's own stderr open, and ctest would wait for it.
  saved_ = fcntl(2, F_DUPFD_CLOEXEC, 0);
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
    // Descriptor 2 is a duplicate of file_ and shares its offset. pread leaves that offset alone,
    // so later output still goes to the end and text() can be called repeatedly.
    const ssize_t n = pread(file_, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

std::vector<std::string> StderrCapture::client_lines() const {
  return gdtest::client_lines(text());
}

std::tm fixed_local_time() {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so month 2 is March. These fields must agree with
  // kFixedStamp, "2026/03/04 05:06:07".
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 4;
  t.tm_hour = 5;
  t.tm_min = 6;
  t.tm_sec = 7;
  return t;
}

namespace {

// "dddd/dd/dd dd:dd:dd"
bool is_time(std::string_view t) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd";
  if (t.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    // A 'd' in the shape asks for a digit; any other character must match exactly.
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return false;
  }
  return true;
}

// A place mark: one word of lower-case letters and '_', as "set_names".
bool is_place(std::string_view p) {
  if (p.empty()) return false;
  for (char ch : p) {
    if ((ch < 'a' || ch > 'z') && ch != '_') return false;
  }
  return true;
}

}  // namespace

std::vector<ClientLine> parse_client_lines(const std::string& captured) {
  static constexpr std::string_view kPrefix = "[mysql] ";
  static constexpr std::size_t kTimeSize = 19;
  std::vector<ClientLine> lines;
  std::istringstream in(captured);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("[mysql]") == std::string::npos) continue;
    std::string_view rest(line);
    // The fallback, with the raw line as text; it is replaced only when every check below passes.
    ClientLine l{"", "", line};
    if (rest.starts_with(kPrefix)) {
      rest.remove_prefix(kPrefix.size());
      auto time = rest.substr(0, kTimeSize);
      // For "[mysql] 2026/03/04 05:06:07 login: denied" the search starts behind the 19 characters
      // of the time and finds the colon after "login", which leaves "denied" as the text. The
      // blank required at index 19 puts the colon further on, so the length of the place cannot
      // wrap below zero.
      auto place_end = rest.find(": ", kTimeSize);
      if (is_time(time) && rest.size() > kTimeSize && rest[kTimeSize] == ' ' &&
          place_end != std::string_view::npos &&
          is_place(rest.substr(kTimeSize + 1, place_end - kTimeSize - 1))) {
        l = {std::string(time), std::string(rest.substr(kTimeSize + 1, place_end - kTimeSize - 1)),
             std::string(rest.substr(place_end + 2))};
      }
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

std::vector<std::string> marked_texts(const std::string& captured) {
  std::vector<std::string> texts;
  for (const auto& line : parse_client_lines(captured)) {
    // A line without the shape has an empty time, so it fails here too.
    EXPECT_EQ(line.time, kFixedStamp) << "line: " << line.text;
    texts.push_back(line.place.empty() ? line.text : line.place + ": " + line.text);
  }
  return texts;
}

std::string marked_text(std::string_view line) {
  const auto parsed = parse_client_lines(std::string(line));
  // Text with two client lines is refused as well, since the result could name only one.
  if (parsed.size() != 1 || parsed[0].place.empty() || parsed[0].time != kFixedStamp ||
      !line.starts_with("[mysql] ")) {
    return "";
  }
  return parsed[0].place + ": " + parsed[0].text;
}

// The pieces joined together give back the input. "..[mysql] a\n." becomes "..", then the line
// "[mysql] a\n", then ".".
std::vector<Piece> pieces(std::string_view err) {
  static constexpr std::string_view kPrefix = "[mysql] ";
  std::vector<Piece> out;
  std::size_t at = 0;
  while (at < err.size()) {
    if (err.substr(at).starts_with(kPrefix)) {
      const std::size_t end = err.find('\n', at);
      const std::size_t stop = end == std::string_view::npos ? err.size() : end + 1;
      out.push_back({true, std::string(err.substr(at, stop - at))});
      at = stop;
      continue;
    }
    const std::size_t next = err.find(kPrefix, at);
    // The prefix is not at `at` itself, so `stop` lies beyond it and the loop advances.
    const std::size_t stop = next == std::string_view::npos ? err.size() : next;
    out.push_back({false, std::string(err.substr(at, stop - at))});
    at = stop;
  }
  return out;
}

std::vector<std::string> client_lines(std::string_view err) {
  std::vector<std::string> lines;
  for (Piece& p : pieces(err)) {
    if (p.line) lines.push_back(std::move(p.text));
  }
  return lines;
}

std::size_t marks_in(std::string_view err) {
  std::size_t marks = 0;
  for (const Piece& p : pieces(err)) {
    // Counts bytes, not pieces, so a line feed outside the client lines counts too.
    if (!p.line) marks += p.text.size();
  }
  return marks;
}

bool closed_connection_text(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return text.ends_with("unexpected EOF") ||
         text.find("Connection reset by peer") != std::string_view::npos ||
         text.find("Broken pipe") != std::string_view::npos;
}

std::string closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port stays 0 from the initialiser, which asks bind to pick a free one; getsockname then
  // tells which. Without a listen call, the port accepts no connections.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // An ephemeral port that the kernel just handed out and nobody listens on.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "could not find a closed port";
  }
  if (fd >= 0) close(fd);
  return std::to_string(ntohs(a.sin_port));
}

}  // namespace gdtest
