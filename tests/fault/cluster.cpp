// The cluster suites' shared pieces behind cluster.h.
#include "cluster.h"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "db.h"
#include "stderr_capture.h"

namespace gdtest {

std::map<std::string, std::vector<std::string>> fixture_lists() {
  const char* env = std::getenv("GD_DB_ENV");
  std::map<std::string, std::vector<std::string>> words;
  std::istringstream in(env != nullptr ? read_text_file(env) : "");
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::istringstream values(line.substr(eq + 1));
    for (std::string w; values >> w;) words[line.substr(0, eq)].push_back(w);
  }
  return words;
}

std::string seen(const Service& s) {
  std::string text = std::to_string(marks_in(s.err())) + " marks\n";
  for (const std::string& line : client_lines(s.err())) text += line;
  return text;
}

std::vector<std::string> pass_reports(const std::vector<std::string>& datagrams) {
  std::vector<std::string> reports;
  for (const std::string& d : datagrams) {
    if (d.starts_with("STATUS=pass ")) reports.push_back(d.substr(7));
  }
  return reports;
}

long failed_updates(const std::string& report) {
  const auto at = report.find(" failed");
  const auto start = report.rfind(", ", at);
  if (at == std::string::npos || start == std::string::npos) return 0;
  std::string digits;
  for (const char c : report.substr(start + 2, at - start - 2)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  return std::atol(digits.c_str());
}

long failed_updates(const std::vector<std::string>& reports) {
  long failed = 0;
  for (const std::string& r : reports) failed += failed_updates(r);
  return failed;
}

void print_reports(const std::vector<std::string>& reports) {
  for (const std::string& r : reports) std::cout << "    " << r << "\n";
}

}  // namespace gdtest
