// What the suites against a cluster of their own share: the fixture's lists
// of its members, and the service's pass reports and stderr taken apart.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "service.h"

namespace gdtest {

// The fixture's env file (GD_DB_ENV), each value split into its words.
std::map<std::string, std::vector<std::string>> fixture_lists();

// The service's stderr for a failure message: its marks counted, its
// client lines in full.
std::string seen(const Service& s);

// The pass reports among the service manager's datagrams.
std::vector<std::string> pass_reports(const std::vector<std::string>& datagrams);

// The failed updates that pass reports count ("... 12 updates failed").
long failed_updates(const std::string& report);
long failed_updates(const std::vector<std::string>& reports);

void print_reports(const std::vector<std::string>& reports);

// The members of `all` but `gone` (with none, every one).
template <class Member>
std::vector<const Member*> members_but(const std::vector<Member>& all,
                                       const Member* gone = nullptr) {
  std::vector<const Member*> rest;
  rest.reserve(all.size());
  for (const Member& m : all) {
    if (&m != gone) rest.push_back(&m);
  }
  return rest;
}

}  // namespace gdtest
