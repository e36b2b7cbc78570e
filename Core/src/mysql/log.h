// log.h: the client's "[mysql] " diagnostic lines on standard error.
#pragma once

#include <ctime>
#include <source_location>
#include <string>
#include <string_view>

#include "mysql_types.h"

namespace mysql::detail {

// "[mysql] YYYY/MM/DD HH:MM:SS file.cpp:LINE: text\n"
std::string format_line(const std::tm& t, std::string_view file, unsigned line,
                        std::string_view text);

// Writes one line with a single write(2) to fd 2, unbuffered. A closed pipe
// ends the process by SIGPIPE, as the signal's default disposition does,
// also when the caller keeps SIGPIPE blocked.
class Log {
 public:
  explicit Log(LocalTime local_time) : local_time_(std::move(local_time)) {}
  void line(std::string_view text,
            std::source_location where = std::source_location::current()) const;

 private:
  LocalTime local_time_;
};

}  // namespace mysql::detail
