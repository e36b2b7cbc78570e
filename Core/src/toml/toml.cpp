// The TOML 0.4.0 reader: one pass over the bytes, building the tree as it goes.
#include "toml.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <system_error>

#include "calendar.h"

namespace toml {

// ---- The tree ----

Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::int64_t i) : v_(i) {}
Value::Value(double d) : v_(d) {}
Value::Value(bool b) : v_(b) {}
Value::Value(const Datetime& d) : v_(d) {}
Value::Value(Array a) : v_(std::make_unique<Array>(std::move(a))) {}
Value::Value(Table t) : v_(std::make_unique<Table>(std::move(t))) {}
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

const Array* Value::as_array() const {
  const auto* p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}
const Table* Value::as_table() const {
  const auto* p = std::get_if<std::unique_ptr<Table>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}
Array* Value::as_array() {
  auto* p = std::get_if<std::unique_ptr<Array>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}
Table* Value::as_table() {
  auto* p = std::get_if<std::unique_ptr<Table>>(&v_);
  return p != nullptr ? p->get() : nullptr;
}

// Small tables are searched in place; an index is built only once a table
// grows, which keeps the many small tables of a file cheap while a huge one
// stays linear overall.
constexpr std::size_t kIndexFrom = 16;

const Value* Table::find(std::string_view key) const {
  if (index_.empty()) {
    for (const auto& [k, v] : entries_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}
Value* Table::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Table*>(this)->find(key));
}
Value* Table::insert(std::string key, Value value) {
  if (!index_.empty()) {
    if (!index_.try_emplace(key, entries_.size()).second) return nullptr;
  } else {
    if (find(key) != nullptr) return nullptr;
    if (entries_.size() + 1 == kIndexFrom) {
      index_.reserve(2 * kIndexFrom);
      for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
      index_.emplace(key, entries_.size());
    }
  }
  return &entries_.emplace_back(std::move(key), std::move(value)).second;
}

std::string_view type_name(const Value& v) {
  switch (v.type()) {
    case Type::string:
      return "string";
    case Type::integer:
      return "integer";
    case Type::floating:
      return "float";
    case Type::boolean:
      return "boolean";
    case Type::datetime:
      return "datetime";
    case Type::array:
      return v.as_array()->of_tables ? "array of tables" : "array";
    case Type::table:
      return v.as_table()->origin == Table::Origin::inline_ ? "inline table" : "table";
  }
  return "value";
}

// ---- The reader ----

namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the well-formed UTF-8 sequence at the start of `s` (its first
// byte >= 0x80), or 0: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return len;
}

// Keys go into messages; keep them short and free of control bytes.
std::string printable_key(std::string_view key) {
  constexpr std::size_t kMaxShown = 64;
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (out.size() >= kMaxShown) {
      // Cut only before a lead byte so the message stays valid UTF-8.
      if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) {
        out += "...";
        break;
      }
    }
    const auto c = static_cast<unsigned char>(key[i]);
    out += (c < 0x20 || c == 0x7F) ? '?' : key[i];
  }
  return out;
}

enum class StringKind { basic, literal };

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Table, ParseError> run() {
    Table root;
    root.origin = Table::Origin::header;
    // Every false comes from fail_at, which leaves the error behind, or is
    // passed up from a step that got one.
    if (!document(root)) return std::unexpected(std::move(error_));
    return root;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
  std::string last_key_;
  // The first failure, once `failed_`.
  bool failed_ = false;
  ParseError error_;

  // ---- positions and failures ----

  bool eof() const { return pos_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
  }
  bool looking_at(std::string_view t) const { return s_.substr(pos_).starts_with(t); }
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Steps over LF or CR LF; the caller has checked at_newline().
  void take_newline() {
    pos_ += peek() == '\r' ? 2 : 1;
    ++line_;
    line_start_ = pos_;
  }

  struct Where {
    std::uint32_t line;
    std::size_t column0;
  };
  Where here() const { return {line_, pos_ - line_start_}; }

  bool fail_at(Where w, std::string_view what) {
    if (failed_) return false;
    failed_ = true;
    error_ = ParseError{std::string(what), w.line, static_cast<std::uint32_t>(w.column0 + 1),
                        printable_key(last_key_)};
    return false;
  }
  bool fail(std::string_view what) { return fail_at(here(), what); }

  // Names the character at the cursor without quoting it: it may belong to
  // a value the caller must not see in a message.
  bool fail_unexpected(std::string_view expected) {
    std::string what(expected);
    if (eof()) {
      what += ", found the end of the text";
    } else if (peek() == '\r') {
      what += ", found a carriage return without a line feed";
    } else if (at_newline()) {
      what += ", found the end of the line";
    } else if (static_cast<unsigned char>(peek()) >= 0x80) {
      what += ", found a non-ASCII character";
    } else if (static_cast<unsigned char>(peek()) < 0x20 || peek() == 0x7F) {
      what += ", found a control character";
    } else {
      what += ", found another character";
    }
    return fail(what);
  }

  // ---- blanks ----

  void skip_ws() {
    while (peek() == ' ' || peek() == '\t') ++pos_;
  }

  // From '#' to the end of the line, not taking the line break.
  bool skip_comment() {
    ++pos_;
    while (!eof()) {
      const char c = peek();
      if (c == '\n' || c == '\r') return true;
      if (static_cast<unsigned char>(c) >= 0x80) {
        if (!take_utf8(nullptr)) return false;
        continue;
      }
      ++pos_;
    }
    return true;
  }

  // The rest of a line after a header or a key/value pair.
  bool end_of_line(std::string_view after) {
    skip_ws();
    if (peek() == '#' && !skip_comment()) return false;
    if (eof()) return true;
    if (at_newline()) {
      take_newline();
      return true;
    }
    std::string what = "expected the end of the line after ";
    what += after;
    return fail_unexpected(what);
  }

  // Spaces, tabs, line breaks and comments, as arrays allow between items.
  bool skip_blank_lines() {
    while (true) {
      skip_ws();
      if (peek() == '#') {
        if (!skip_comment()) return false;
        continue;
      }
      if (!at_newline()) return true;
      take_newline();
    }
  }

  // Validates one UTF-8 sequence at the cursor and appends it to `out`.
  bool take_utf8(std::string* out) {
    const std::size_t len = utf8_sequence(s_.substr(pos_));
    if (len == 0) return fail("invalid UTF-8");
    if (out != nullptr) out->append(s_.substr(pos_, len));
    pos_ += len;
    return true;
  }

  // ---- document and headers ----

  bool document(Table& root) {
    if (looking_at("\xEF\xBB\xBF")) return fail("a byte-order mark may not start the text");
    Table* current = &root;
    while (true) {
      skip_ws();
      if (eof()) return true;
      if (at_newline()) {
        take_newline();
        continue;
      }
      if (peek() == '#') {
        if (!skip_comment() || !end_of_line("a comment")) return false;
        continue;
      }
      if (peek() == '[') {
        if (!header(root, current) || !end_of_line("a table header")) return false;
        continue;
      }
      if (!key_value(*current, 0) || !end_of_line("a value")) return false;
    }
  }

  // [a.b.c] or [[a.b.c]]: its key parts read, then the tables it walks
  // through, then the table it opens, which becomes `current`.
  bool header(Table& root, Table*& current) {
    const Where start = here();
    const bool array = peek(1) == '[';
    std::vector<std::string> parts;
    if (!header_parts(array, parts)) return false;
    Table* parent = header_parent(root, parts, start);
    if (parent == nullptr) return false;
    return array ? open_table_element(*parent, parts.back(), start, current)
                 : open_table(*parent, parts.back(), start, current);
  }

  bool header_parts(bool array, std::vector<std::string>& parts) {
    pos_ += array ? 2 : 1;
    while (true) {
      skip_ws();
      std::string part;
      if (!key(part, false)) return false;
      parts.push_back(std::move(part));
      if (parts.size() > static_cast<std::size_t>(kMaxNesting)) {
        return fail("a table header has more key parts than the limit of " +
                    std::to_string(kMaxNesting));
      }
      skip_ws();
      if (peek() == '.') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      return fail_unexpected("expected '.' or ']' in a table header");
    }
    if (!array) {
      ++pos_;
      return true;
    }
    if (!looking_at("]]"))
      return fail_unexpected("expected ']]' to close an array-of-tables header");
    pos_ += 2;
    return true;
  }

  // The table that holds the header's last part, made implicitly where
  // missing; a path through an array of tables goes to its last element.
  Table* header_parent(Table& root, const std::vector<std::string>& parts, Where start) {
    Table* t = &root;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      Value* v = t->find(parts[i]);
      if (v == nullptr) {
        t = t->insert(parts[i], Value(Table{}))->as_table();
        continue;
      }
      if (Table* sub = v->as_table()) {
        if (sub->origin == Table::Origin::inline_) {
          fail_at(start, "an inline table cannot be extended by a table header");
          return nullptr;
        }
        t = sub;
        continue;
      }
      if (Array* a = v->as_array(); a != nullptr && a->of_tables) {
        t = a->items.back().as_table();
        continue;
      }
      fail_at(start, "a table header passes through a key that is not a table (" +
                         std::string(type_name(*v)) + ")");
      return nullptr;
    }
    return t;
  }

  // [name]: a new table, or one so far only implied by a deeper header.
  bool open_table(Table& parent, const std::string& name, Where start, Table*& current) {
    Value* v = parent.find(name);
    if (v == nullptr) {
      Table fresh;
      fresh.origin = Table::Origin::header;
      current = parent.insert(name, Value(std::move(fresh)))->as_table();
      return true;
    }
    Table* existing = v->as_table();
    if (existing != nullptr && existing->origin == Table::Origin::implicit) {
      existing->origin = Table::Origin::header;
      current = existing;
      return true;
    }
    if (existing != nullptr) return fail_at(start, "table defined twice");
    return fail_at(start, "a table header names a key already defined as another type (" +
                              std::string(type_name(*v)) + ")");
  }

  // [[name]]: one more element of an array of tables.
  bool open_table_element(Table& parent, const std::string& name, Where start, Table*& current) {
    Value* v = parent.find(name);
    Table element;
    element.origin = Table::Origin::header;
    if (v == nullptr) {
      Array fresh;
      fresh.of_tables = true;
      fresh.items.emplace_back(std::move(element));
      current = parent.insert(name, Value(std::move(fresh)))->as_array()->items.back().as_table();
      return true;
    }
    Array* existing = v->as_array();
    if (existing == nullptr || !existing->of_tables) {
      return fail_at(start,
                     "an array-of-tables header names a key already defined as another type (" +
                         std::string(type_name(*v)) + ")");
    }
    existing->items.emplace_back(std::move(element));
    current = existing->items.back().as_table();
    return true;
  }

  // ---- keys and key/value pairs ----

  // A bare key or a quoted one. The 0.4.0 text names only basic strings for
  // quoted keys, but that era's conformance suite takes literal ones too, and
  // hand-written settings files use them.
  bool key(std::string& out, bool inside_value) {
    const Where start = here();
    if (peek() == '"') {
      if (!basic_string(out)) return false;
    } else if (peek() == '\'') {
      if (!literal_string(out)) return false;
    } else if (is_bare_key_char(peek())) {
      const std::size_t begin = pos_;
      while (is_bare_key_char(peek())) ++pos_;
      out.assign(s_.substr(begin, pos_ - begin));
    } else {
      return fail_unexpected("expected a key");
    }
    if (out.empty()) return fail_at(start, "a key may not be empty");
    // A key inside an inline table is part of a value, which messages never
    // show; the message names the key that holds the table instead.
    if (!inside_value) last_key_ = out;
    return true;
  }

  bool key_value(Table& table, int depth) {
    const Where start = here();
    std::string name;
    if (!key(name, depth > 0)) return false;
    skip_ws();
    if (peek() == '.') return fail("dotted keys are not part of TOML 0.4.0; use a table header");
    if (peek() != '=') return fail_unexpected("expected '=' after a key");
    ++pos_;
    skip_ws();
    std::optional<Value> v;
    if (!value(v, depth)) return false;
    if (table.insert(std::move(name), std::move(*v)) == nullptr) {
      return fail_at(start, "key defined twice in one table");
    }
    return true;
  }

  // ---- values ----

  bool value(std::optional<Value>& out, int depth) {
    const char c = peek();
    if (c == '"' || c == '\'') {
      std::string text;
      const StringKind kind = c == '"' ? StringKind::basic : StringKind::literal;
      const std::string_view triple = c == '"' ? "\"\"\"" : "'''";
      bool ok = false;
      if (looking_at(triple)) {
        ok = multi_line_string(text, kind);
      } else if (kind == StringKind::basic) {
        ok = basic_string(text);
      } else {
        ok = literal_string(text);
      }
      if (!ok) return false;
      out.emplace(std::move(text));
      return true;
    }
    if (c == '[') return array(out, depth);
    if (c == '{') return inline_table(out, depth);
    if (c == 't' || c == 'f') return boolean(out);
    if (c == '+' || c == '-' || is_digit(c)) return number_or_datetime(out);
    return fail_unexpected("expected a value");
  }

  bool boolean(std::optional<Value>& out) {
    for (const bool b : {true, false}) {
      const std::string_view word = b ? "true" : "false";
      if (looking_at(word) && !is_bare_key_char(peek(word.size()))) {
        pos_ += word.size();
        out.emplace(b);
        return true;
      }
    }
    return fail("expected a value (booleans are 'true' and 'false', in lower case)");
  }

  bool nesting_allows(int depth) {
    if (depth < kMaxNesting) return true;
    return fail("arrays and inline tables nested deeper than the limit of " +
                std::to_string(kMaxNesting));
  }

  bool array(std::optional<Value>& out, int depth) {
    if (!nesting_allows(depth)) return false;
    ++pos_;
    Array a;
    while (true) {
      if (!skip_blank_lines()) return false;
      if (peek() == ']') break;
      const Where at = here();
      std::optional<Value> item;
      if (!value(item, depth + 1)) return false;
      if (!a.items.empty() && a.items.front().type() != item->type()) {
        return fail_at(at, "an array may not mix types (" +
                               std::string(type_name(a.items.front())) + " and " +
                               std::string(type_name(*item)) + ")");
      }
      a.items.push_back(std::move(*item));
      if (!skip_blank_lines()) return false;
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') break;
      return fail_unexpected("expected ',' or ']' in an array");
    }
    ++pos_;
    out.emplace(std::move(a));
    return true;
  }

  bool inline_table(std::optional<Value>& out, int depth) {
    if (!nesting_allows(depth)) return false;
    ++pos_;
    Table t;
    t.origin = Table::Origin::inline_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      out.emplace(std::move(t));
      return true;
    }
    while (true) {
      skip_ws();
      if (!key_value(t, depth + 1)) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') break;
      return fail_unexpected("expected ',' or '}' in an inline table");
    }
    ++pos_;
    out.emplace(std::move(t));
    return true;
  }

  // ---- strings ----

  // \b \t \n \f \r \" \\ \uXXXX \UXXXXXXXX; the cursor is on the backslash.
  bool escape(std::string& out) {
    const Where start = here();
    const char c = peek(1);
    const char* simple = nullptr;
    switch (c) {
      case 'b':
        simple = "\b";
        break;
      case 't':
        simple = "\t";
        break;
      case 'n':
        simple = "\n";
        break;
      case 'f':
        simple = "\f";
        break;
      case 'r':
        simple = "\r";
        break;
      case '"':
        simple = "\"";
        break;
      case '\\':
        simple = "\\";
        break;
      default:
        break;
    }
    if (simple != nullptr) {
      out += simple;
      pos_ += 2;
      return true;
    }
    if (c != 'u' && c != 'U') return fail("escape sequence not defined by TOML");
    const std::size_t digits = c == 'u' ? 4 : 8;
    std::uint32_t cp = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      const int h = hex_value(peek(2 + i));
      if (h < 0) {
        // Built step by step: g++ 12 at -O3 warns falsely (-Wrestrict) on
        // a literal + std::string here.
        std::string what = c == 'u' ? "\\u" : "\\U";
        what += " needs ";
        what += std::to_string(digits);
        what += " hexadecimal digits";
        return fail_at(start, what);
      }
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return fail_at(start, "escape is not a Unicode scalar value");
    }
    append_utf8(out, cp);
    pos_ += 2 + digits;
    return true;
  }

  // "..." on one line; quoted keys use it too.
  bool basic_string(std::string& out) {
    ++pos_;
    while (true) {
      if (eof()) return fail("unterminated string");
      const char c = peek();
      const auto u = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c == '\n' || c == '\r') return fail("line break in a single-line string");
      if (u < 0x20) return fail("control character in a basic string; write it as an escape");
      if (u >= 0x80) {
        if (!take_utf8(&out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  // '...' on one line, taken as written.
  bool literal_string(std::string& out) {
    ++pos_;
    while (true) {
      if (eof()) return fail("unterminated string");
      const char c = peek();
      const auto u = static_cast<unsigned char>(c);
      if (c == '\'') {
        ++pos_;
        return true;
      }
      if (c == '\n' || c == '\r') return fail("line break in a single-line string");
      if (u < 0x20 && c != '\t') return fail("control character in a literal string");
      if (u >= 0x80) {
        if (!take_utf8(&out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  // """...""" or '''...''': the first delimiter after the opening one closes
  // the string; a line break right after the opening one is dropped.
  bool multi_line_string(std::string& out, StringKind kind) {
    const std::string_view delim = kind == StringKind::basic ? "\"\"\"" : "'''";
    pos_ += 3;
    if (at_newline()) take_newline();
    while (true) {
      if (eof()) return fail("unterminated multi-line string");
      if (looking_at(delim)) {
        pos_ += 3;
        return true;
      }
      const char c = peek();
      const auto u = static_cast<unsigned char>(c);
      if (kind == StringKind::basic && c == '\\') {
        // A backslash at the end of a line trims the break and every blank
        // and break after it.
        if (pos_ + 1 < s_.size() && (s_[pos_ + 1] == '\n' || s_.substr(pos_ + 1, 2) == "\r\n")) {
          ++pos_;
          while (true) {
            if (at_newline()) {
              take_newline();
            } else if (peek() == ' ' || peek() == '\t') {
              ++pos_;
            } else {
              break;
            }
          }
          continue;
        }
        if (!escape(out)) return false;
        continue;
      }
      if (at_newline()) {
        out.append(s_.substr(pos_, c == '\r' ? 2 : 1));
        take_newline();
        continue;
      }
      if (c == '\r') return fail("carriage return without a line feed in a string");
      if (u < 0x20 && c != '\t') return fail("control character in a multi-line string");
      if (u >= 0x80) {
        if (!take_utf8(&out)) return false;
        continue;
      }
      out += c;
      ++pos_;
    }
  }

  // ---- numbers and date-times ----

  // Digits with single underscores between them, starting at `i`; moves `i`
  // past them. False when there is no digit or an underscore is misplaced.
  // By hand: from_chars knows no digit separators, so they go here first.
  static bool digits(std::string_view t, std::size_t& i, std::string& into) {
    if (i >= t.size() || !is_digit(t[i])) return false;
    while (i < t.size()) {
      if (is_digit(t[i])) {
        into += t[i++];
      } else if (t[i] == '_' && i + 1 < t.size() && is_digit(t[i + 1])) {
        ++i;
      } else {
        break;
      }
    }
    return i >= t.size() || t[i] != '_';
  }

  bool number_or_datetime(std::optional<Value>& out) {
    const Where start = here();
    const std::size_t begin = pos_;
    while (!eof()) {
      const char c = peek();
      if (is_bare_key_char(c) || c == '+' || c == '.' || c == ':') {
        ++pos_;
      } else {
        break;
      }
    }
    const std::string_view token = s_.substr(begin, pos_ - begin);
    if (token.size() >= 5 && is_digit(token[0]) && is_digit(token[1]) && is_digit(token[2]) &&
        is_digit(token[3]) && token[4] == '-') {
      return datetime(token, start, out);
    }
    if (token.size() >= 3 && is_digit(token[0]) && is_digit(token[1]) && token[2] == ':') {
      return fail_at(start, "a time without a date is not part of TOML 0.4.0");
    }
    return number(token, start, out);
  }

  bool number(std::string_view t, Where start, std::optional<Value>& out) {
    std::size_t i = 0;
    bool negative = false;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    std::string int_part;
    if (!digits(t, i, int_part)) return fail_at(start, "invalid number");
    if (int_part.size() > 1 && int_part[0] == '0') {
      return fail_at(start, "a number may not have leading zeros");
    }
    if (i == t.size()) return integer(int_part, negative, start, out);

    std::string frac_part;
    std::string exp_part;
    bool exp_negative = false;
    if (t[i] == '.') {
      ++i;
      if (!digits(t, i, frac_part)) return fail_at(start, "invalid float: needs digits after '.'");
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) exp_negative = t[i++] == '-';
      // Leading zeros in the exponent are accepted, as later TOML states.
      if (!digits(t, i, exp_part)) return fail_at(start, "invalid float: bad exponent");
    } else if (frac_part.empty()) {
      return fail_at(start, "invalid number");
    }
    if (i != t.size()) return fail_at(start, "invalid number");
    return floating(negative, int_part, frac_part, exp_negative, exp_part, out);
  }

  bool integer(const std::string& digits_only, bool negative, Where start,
               std::optional<Value>& out) {
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
    // The sign is read already; the magnitude is digits only.
    std::uint64_t v = 0;
    const auto r = std::from_chars(digits_only.data(), digits_only.data() + digits_only.size(), v);
    if (r.ec != std::errc{} || v > limit) {
      return fail_at(start, "integer outside the signed 64-bit range");
    }
    if (negative) {
      // -2^63 has no positive counterpart; go through the unsigned negation.
      out.emplace(static_cast<std::int64_t>(~v + 1));
    } else {
      out.emplace(static_cast<std::int64_t>(v));
    }
    return true;
  }

  static bool floating(bool negative, const std::string& int_part, const std::string& frac_part,
                       bool exp_negative, const std::string& exp_part, std::optional<Value>& out) {
    std::string text = int_part;
    if (!frac_part.empty()) text += "." + frac_part;
    if (!exp_part.empty()) text += (exp_negative ? "e-" : "e") + exp_part;
    double d = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too large or too small for a double: infinity or zero, like strtod.
      // The decimal magnitude tells which.
      long long mag = 0;
      if (int_part != "0") {
        mag = static_cast<long long>(int_part.size());
      } else {
        const std::size_t nz = frac_part.find_first_not_of('0');
        mag = -static_cast<long long>(nz == std::string::npos ? frac_part.size() : nz);
      }
      // By hand: a saturating sum, where from_chars would only fail.
      long long e = 0;
      for (const char c : exp_part) e = std::min<long long>(e * 10 + (c - '0'), 1'000'000'000);
      mag += exp_negative ? -e : e;
      d = mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    out.emplace(negative ? -d : d);
    return true;
  }

  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM); RFC 3339 lets T and Z
  // be lower case.
  bool datetime(std::string_view t, Where start, std::optional<Value>& out) {
    // Exactly n digits; from_chars takes no sign for an unsigned type.
    auto num = [&](std::size_t at, std::size_t n, int& v) {
      if (at + n > t.size()) return false;
      const char* const end = t.data() + at + n;
      unsigned u = 0;
      const auto r = std::from_chars(t.data() + at, end, u);
      if (r.ec != std::errc{} || r.ptr != end) return false;
      v = static_cast<int>(u);
      return true;
    };
    auto is = [&](std::size_t at, char c) { return at < t.size() && t[at] == c; };
    Datetime d;
    if (!num(0, 4, d.year) || !is(4, '-') || !num(5, 2, d.month) || !is(7, '-') ||
        !num(8, 2, d.day)) {
      return fail_at(start, "invalid date");
    }
    if (t.size() == 10) return fail_at(start, "a date without a time is not part of TOML 0.4.0");
    if (!(is(10, 'T') || is(10, 't')) || !num(11, 2, d.hour) || !is(13, ':') ||
        !num(14, 2, d.minute) || !is(16, ':') || !num(17, 2, d.second)) {
      return fail_at(start, "invalid date-time");
    }
    std::size_t i = 19;
    if (is(i, '.')) {
      ++i;
      const std::size_t first = i;
      // By hand: digits past the ninth are read and dropped.
      std::uint32_t ns = 0;
      while (i < t.size() && is_digit(t[i])) {
        if (i - first < 9) ns = ns * 10 + static_cast<std::uint32_t>(t[i] - '0');
        ++i;
      }
      if (i == first) return fail_at(start, "invalid date-time: needs digits after '.'");
      for (std::size_t k = i - first; k < 9; ++k) ns *= 10;
      d.nanosecond = ns;
    }
    if (i == t.size()) {
      return fail_at(start, "a date-time without an offset is not part of TOML 0.4.0");
    }
    if (is(i, 'Z') || is(i, 'z')) {
      ++i;
    } else if (is(i, '+') || is(i, '-')) {
      const bool west = t[i] == '-';
      int oh = 0;
      int om = 0;
      if (!num(i + 1, 2, oh) || !is(i + 3, ':') || !num(i + 4, 2, om)) {
        return fail_at(start, "invalid date-time offset");
      }
      if (oh > 23 || om > 59) return fail_at(start, "date-time offset out of range");
      d.offset_minutes = (west ? -1 : 1) * (oh * 60 + om);
      i += 6;
    } else {
      return fail_at(start, "invalid date-time offset");
    }
    if (i != t.size()) return fail_at(start, "invalid date-time");
    if (d.month < 1 || d.month > 12 || d.day < 1 ||
        d.day > localdate::calendar::month_days(d.year, d.month) || d.hour > 23 || d.minute > 59 ||
        d.second > 60) {
      return fail_at(start, "date-time field out of range");
    }
    out.emplace(d);
    return true;
  }
};

}  // namespace

std::string ParseError::message() const {
  std::string out = what;
  if (line == 0) return out;
  out += ", at line ";
  out += std::to_string(line);
  out += ", column ";
  out += std::to_string(column);
  if (last_key.empty()) {
    out += " (no key read yet)";
  } else {
    out += " (last key read: '";
    out += last_key;
    out += "')";
  }
  return out;
}

std::expected<Table, ParseError> parse(std::string_view text) {
  // The tree is bounded by the text, but a caller's memory may not be.
  try {
    return Parser(text).run();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ParseError{"out of memory while reading the text", 0, 0, {}});
  }
}

}  // namespace toml
