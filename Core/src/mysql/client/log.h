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

// Hands each line to the sink, or writes it with a single write(2) to fd 2;
// what a reader that has gone does to the process is the caller's rule.
class Log {
 public:
  explicit Log(LocalTime local_time, LineSink sink = {})
      : local_time_(std::move(local_time)), sink_(std::move(sink)) {}
  void line(std::string_view text,
            std::source_location where = std::source_location::current()) const;

 private:
  LocalTime local_time_;
  LineSink sink_;
};

}  // namespace mysql::detail
