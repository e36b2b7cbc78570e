// log.h: the client's "[mysql] " diagnostic lines on standard error.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "mysql_types.h"

namespace mysql::detail {

// The place in the client that writes a line, each shown as a fixed word:
// whatever watches the log matches on it, so it must not move with the code.
enum class Place : std::uint8_t {
  dial,       // connecting
  greeting,   // the server's greeting and the answer to it
  login,      // the rest of the login
  set_names,  // "SET NAMES utf8" on a new connection
  query,      // a statement that returns rows: its sending, answer and rows
  exec,       // a statement that returns none
};

// "dial", "greeting", ...: the word of the line's mark.
std::string_view mark_of(Place place);

// "[mysql] YYYY/MM/DD HH:MM:SS place: text\n", the text by one_line's rule
// and bound: nothing of a server's making can end the line or forge another.
std::string format_line(const std::tm& t, Place place, std::string_view text);

// Hands each line to the sink, or writes it with a single write(2) to fd 2;
// what a reader that has gone does to the process is the caller's rule.
class Log {
 public:
  explicit Log(LocalTime local_time, LineSink sink = {})
      : local_time_(std::move(local_time)), sink_(std::move(sink)) {}
  void line(Place place, std::string_view text) const;

 private:
  LocalTime local_time_;
  LineSink sink_;
};

}  // namespace mysql::detail
