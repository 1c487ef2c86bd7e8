#pragma once
// The environment for a helper process a test starts: this process's own, with
// each NAME=value of `overrides` taking the place of any NAME already there.
// (A child's getenv() finds the first of two entries, so merely appending
// would leave the outer value in force.)

#include <string>
#include <vector>

extern char** environ;

namespace mirava::test {

inline std::vector<std::string> childEnvironment(const std::vector<std::string>& overrides) {
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || nameOf(o) == nameOf(entry);
    if (!replaced) out.push_back(std::move(entry));
  }
  out.insert(out.end(), overrides.begin(), overrides.end());
  return out;
}

}  // namespace mirava::test
