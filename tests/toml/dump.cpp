// Text form of a TOML tree for the tests' expectations.
#include "dump.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tomltest {
namespace {

// Writes a TOML tree as one compact line, so that a test can compare a whole document with a
// string. put picks the form by type and calls itself for array items, while put_table and put
// call each other for nested tables; all append to the same string. Quoting and the distinct
// number forms keep values of different types apart, such as the integer 1 and the float 1.0.
void quote(std::string& out, const std::string& s) {
  out += '"';
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters.
    // As unsigned they pass through, so UTF-8 text stays as it is.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7F) {
      char buf[8];
      (void)std::snprintf(buf, sizeof buf, "\\x%02X", u);
      out += buf;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool bare(const std::string& k) {
  // An empty key has to appear as "", or nothing would stand before the '='.
  if (k.empty()) return false;
  for (const char c : k) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Declared early because put_table and put call each other.
void put(std::string& out, const toml::Value& v);

void put_table(std::string& out, const toml::Table& t) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : t.entries()) {
    if (!first) out += ',';
    first = false;
    if (bare(k)) {
      out += k;
    } else {
      quote(out, k);
    }
    out += '=';
    put(out, v);
  }
  out += '}';
}

void put(std::string& out, const toml::Value& v) {
  switch (v.type()) {
    case toml::Type::string:
      quote(out, *v.as_string());
      return;
    case toml::Type::integer:
      out += std::to_string(*v.as_integer());
      return;
    case toml::Type::floating: {
      const double d = *v.as_floating();
      if (std::isinf(d)) {
        out += d < 0 ? "-inf" : "inf";
        return;
      }
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, d);
      std::string s(buf, r.ptr);
      // to_chars gives the shortest text that reads back as the same value, so 1.0 comes out as
      // "1" and gets ".0" added. An exponent, as in "1e+30", or the 'n' of "nan" prevents that.
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      out += s;
      return;
    }
    case toml::Type::boolean:
      out += *v.as_boolean() ? "true" : "false";
      return;
    case toml::Type::datetime: {
      const toml::Datetime& d = *v.as_datetime();
      // The sign is printed separately, because -30 / 60 is 0 and would lose it: -30 gives
      // "-00:30" and -90 gives "-01:30".
      const int off = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
      char buf[64];
      (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%09u%c%02d:%02d", d.year,
                          d.month, d.day, d.hour, d.minute, d.second, d.nanosecond,
                          d.offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
      out += buf;
      return;
    }
    case toml::Type::array: {
      const toml::Array& a = *v.as_array();
      // Double brackets tell an array marked of_tables from a plain array that happens to hold
      // tables.
      out += a.of_tables ? "[[" : "[";
      bool first = true;
      for (const auto& item : a.items) {
        if (!first) out += ',';
        first = false;
        put(out, item);
      }
      out += a.of_tables ? "]]" : "]";
      return;
    }
    case toml::Type::table:
      put_table(out, *v.as_table());
      return;
  }
}

}  // namespace

std::string dump(const toml::Value& v) {
  std::string out;
  put(out, v);
  return out;
}

std::string dump(const toml::Table& t) {
  std::string out;
  put_table(out, t);
  return out;
}

}  // namespace tomltest
