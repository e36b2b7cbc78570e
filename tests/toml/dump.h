// A compact text form of a parsed tree, so a test can state the whole
// expected tree in one string: {key=value,...}, [items], "strings" (control
// bytes, quote and backslash escaped), integers as digits, floats always with
// a '.', 'e', "inf" or "nan", date-times with nine fraction digits and the
// offset as +hh:mm. Arrays of tables print as [[...]] around their tables.
#pragma once

#include <string>

#include "toml.h"

namespace tomltest {

std::string dump(const toml::Value& v);
std::string dump(const toml::Table& t);

}  // namespace tomltest
