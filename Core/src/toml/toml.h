// toml: a validating reader of TOML 0.4.0 text into a tree of values.
//
// The whole text is checked; anything the 0.4.0 format does not define
// (dotted keys, local dates, hex integers, inf/nan, mixed arrays, a byte-order
// mark, ...) is an error even where a caller would ignore that part. Reading
// files is the caller's business: this module only sees bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace toml {

// Arrays and inline tables may nest this deep, and a table header may have
// this many key parts; beyond it the text is rejected rather than risk the
// stack on hostile input.
inline constexpr int kMaxNesting = 128;

// An RFC 3339 date-time; the format has no other kind of date or time.
struct Datetime {
  int year = 0;
  int month = 0;                 // 1..12
  int day = 0;                   // 1..31, valid for the month
  int hour = 0;                  // 0..23
  int minute = 0;                // 0..59
  int second = 0;                // 0..60 (60: a leap second)
  std::uint32_t nanosecond = 0;  // fraction digits past the ninth are dropped
  int offset_minutes = 0;        // east of UTC; "Z" is 0

  friend bool operator==(const Datetime&, const Datetime&) = default;
};

struct Table;
struct Array;

enum class Type { string, integer, floating, boolean, datetime, array, table };

// One value of the tree. Move-only; owns its arrays and tables.
class Value {
 public:
  explicit Value(std::string s);
  explicit Value(const char* s) : Value(std::string(s)) {}  // not bool
  explicit Value(std::int64_t i);
  explicit Value(double d);
  explicit Value(bool b);
  explicit Value(const Datetime& d);
  explicit Value(Array a);
  explicit Value(Table t);
  Value(Value&&) noexcept;
  Value& operator=(Value&&) noexcept;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();

  Type type() const { return static_cast<Type>(v_.index()); }

  // Each gives nullptr when the value is of another type.
  const std::string* as_string() const { return std::get_if<std::string>(&v_); }
  const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&v_); }
  const double* as_floating() const { return std::get_if<double>(&v_); }
  const bool* as_boolean() const { return std::get_if<bool>(&v_); }
  const Datetime* as_datetime() const { return std::get_if<Datetime>(&v_); }
  const Array* as_array() const;
  const Table* as_table() const;
  Array* as_array();
  Table* as_table();

 private:
  // The order matches Type.
  std::variant<std::string, std::int64_t, double, bool, Datetime, std::unique_ptr<Array>,
               std::unique_ptr<Table>>
      v_;
};

// A table: keys in the order the text defines them, each once.
struct Table {
  // How the table came to be; the reader needs it to tell a legal reopening
  // from a redefinition, callers to name what they found.
  enum class Origin : std::uint8_t {
    implicit,  // only named as the parent of a later header
    header,    // [name] or an element of [[name]]
    inline_,   // { ... } written as a value
  };
  Origin origin = Origin::implicit;

  // Every key and its value, in the order of definition.
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }
  // The value of `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Appends and gives the stored value; nullptr (and nothing changed) when
  // `key` is already there.
  Value* insert(std::string key, Value value);

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

struct Array {
  // True for the array that [[name]] headers build; such an array may grow
  // by later headers, one written as a value may not.
  bool of_tables = false;
  std::vector<Value> items;
};

// "string", "integer", "float", "boolean", "datetime", "array",
// "array of tables", "inline table" or "table".
std::string_view type_name(const Value& v);

// Where and why the text was refused. It never holds a value's text.
struct ParseError {
  std::string what;          // "expected '=' after a key"
  std::uint32_t line = 0;    // 1-based; 0: no position (out of memory)
  std::uint32_t column = 0;  // 1-based, in bytes
  std::string last_key;      // the last key read, control bytes as '?'; empty: none yet

  // The one way it is told: "expected '=' after a key, at line 2, column 2
  // (last key read: 'x')".
  std::string message() const;
};

// The root table of `text`, or the first error found.
std::expected<Table, ParseError> parse(std::string_view text);

}  // namespace toml
