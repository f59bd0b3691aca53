#pragma once

// A threat finding built in one line, for the tests of the areas that announce them.
// Header only: the threat area is linked by those tests, not by the support library.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "threat/scanner.h"

namespace vesk::testing {

// Severity "high" from score 5 up, else "suspicious"; time 1700000000.
inline threat::Finding finding(std::string type, int64_t pid, std::string name, std::string path,
                               std::vector<std::string> reasons, int64_t score = 5) {
  threat::Finding f;
  f.Type = std::move(type);
  f.PID = pid;
  f.Name = std::move(name);
  f.Path = std::move(path);
  f.Score = score;
  f.Severity = score >= 5 ? "high" : "suspicious";
  f.Reasons = std::move(reasons);
  f.Time = 1700000000;
  return f;
}

}  // namespace vesk::testing
