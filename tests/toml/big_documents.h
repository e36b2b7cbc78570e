// Large documents, built the same way for the limit tests, which read them
// whole, and for the instruction probe, which reads them at two sizes.
#pragma once

#include <string>

namespace tomltest {

// [section_<n>]: a value of every kind, and two tables of
// [[section_<n>.items]].
inline void append_section(std::string& text, int n) {
  const std::string s = std::to_string(n);
  text += "[section_" + s + "]\n";
  text += "name = \"entry " + s + " with \\u00e9scapes\\t\" # comment\n";
  text += "path = 'C:\\data\\" + s + "'\n";
  text += "count = 1_" + s + "\n";
  text += "ratio = 0." + s + "e-3\n";
  text += "when = 1979-05-27T07:32:00.5-08:00\n";
  text += "list = [ 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 ]\n";
  text += "point = { x = 1, y = \"two\", z = [ 'a', 'b' ] }\n";
  text += "notes = \"\"\"\nline one\nline two \\\n   continued\"\"\"\n";
  for (const char* id : {"1", "2"}) {
    text += "[[section_" + s + ".items]]\n";
    text += std::string("id = ") + id + "\n";
  }
}

// The last key repeats an early one, so the reader must look up every key
// of a table that holds `keys` (at least 78) before it finds the error on
// line keys + 1.
inline std::string many_keys_then_a_duplicate(int keys) {
  std::string text;
  for (int i = 0; i < keys; ++i) text += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
  return text + "k77 = 0\n";
}

}  // namespace tomltest
