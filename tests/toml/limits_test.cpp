// The TOML reader on hostile and large input: nesting limits, a 10 MiB
// file, and random damage to a valid document. That the work grows only
// linearly with the input is the instruction check's (growth_probe.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "big_documents.h"
#include "toml.h"

namespace {

std::string nested_arrays(int depth) {
  return "a = " + std::string(static_cast<std::size_t>(depth), '[') +
         std::string(static_cast<std::size_t>(depth), ']') + "\n";
}

std::string nested_inline_tables(int depth) {
  std::string s = "a = ";
  for (int i = 0; i < depth; ++i) s += "{ b = ";
  s += "1";
  for (int i = 0; i < depth; ++i) s += " }";
  return s + "\n";
}

std::string long_header(int parts) {
  std::string s = "[a";
  for (int i = 1; i < parts; ++i) s += ".a";
  return s + "]\n";
}

TEST(TomlLimits, NestingUpToTheLimitIsRead) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays", nested_arrays(toml::kMaxNesting)},
      {"inline tables", nested_inline_tables(toml::kMaxNesting)},
      {"mixed", "a = [{ b = [{ c = [[1]] }] }]\n"},
      {"header parts", long_header(toml::kMaxNesting)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toml::parse(c.text);
    EXPECT_TRUE(r.has_value()) << r.error().message();
  }
}

TEST(TomlLimits, DeeperNestingIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"arrays one past the limit", nested_arrays(toml::kMaxNesting + 1)},
      {"inline tables one past the limit", nested_inline_tables(toml::kMaxNesting + 1)},
      {"100000 open brackets", "a = " + std::string(100000, '[')},
      {"100000 open braces",
       [] {
         std::string s = "a = ";
         for (int i = 0; i < 100000; ++i) s += "{b=";
         return s;
       }()},
      {"a header of 100000 parts", long_header(100000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toml::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(std::to_string(toml::kMaxNesting)), std::string::npos)
        << r.error().message();
    EXPECT_EQ(r.error().line, 1u);
  }
}

// A settings file of 10 MiB is absurd, but it must still be read whole.
TEST(TomlLimits, TenMebibytes) {
  std::string text;
  text.reserve(10u << 20);
  int tables = 0;
  while (text.size() < (10u << 20)) tomltest::append_section(text, tables++);
  auto r = toml::parse(text);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->entries().size(), static_cast<std::size_t>(tables));
  std::string last_name = "section_";
  last_name += std::to_string(tables - 1);
  const toml::Value* last = r->find(last_name);
  ASSERT_NE(last, nullptr);
  const toml::Value* items = last->as_table()->find("items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->as_array()->items.size(), 2u);
}

// A table with very many keys, and a duplicate found at the very end.
TEST(TomlLimits, ManyKeysInOneTable) {
  constexpr int kKeys = 300000;
  auto r = toml::parse(tomltest::many_keys_then_a_duplicate(kKeys));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().line, static_cast<std::uint32_t>(kKeys + 1));
}

// Random damage to a valid document: every outcome is a tree or an error
// whose position lies inside the text; nothing crashes or hangs.
TEST(TomlLimits, DamagedDocumentsGiveATreeOrAnError) {
  const std::string base =
      "# c\r\ntitle = \"T\\u00e9 \\\"x\\\"\"\n[owner]\nname = 'L'\ndob = "
      "1979-05-27T07:32:00.5-08:00\n[db]\nports = [ 8001, 8002, ]\nf = -1.5e3\nok = true\n"
      "s = \"\"\"\nab\\\n  c\"\"\"\nl = '''x\ny'''\nin = { a = 1, b = [ {}, {} ] }\n"
      "[[p]]\nn = 1\n[[p]]\n[p.q]\nm = 2\n";
  const std::string alphabet = "[]{}=,.\"'\\#\n\r\t _-+0123456789eEtfTZ:\xC3\xA9\x80\xFF";
  std::mt19937 rng(20240601);
  int accepted = 0;
  for (int round = 0; round < 5000; ++round) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text[at] = c;
          break;
        case 1:
          text.insert(at, 1, c);
          break;
        default:
          if (at < text.size()) text.erase(at, 1);
          break;
      }
    }
    auto r = toml::parse(text);
    if (r.has_value()) {
      ++accepted;
      continue;
    }
    const auto lines = static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n') + 1);
    ASSERT_GE(r.error().line, 1u) << text;
    ASSERT_LE(r.error().line, lines) << text;
    ASSERT_GE(r.error().column, 1u) << text;
    ASSERT_FALSE(r.error().message().empty()) << text;
  }
  // Most single-character damage breaks the text; some (a digit for a
  // digit) does not. Both paths must have been taken for the test to mean
  // anything.
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 5000);
}

}  // namespace
