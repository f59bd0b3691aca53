#pragma once

// The command line of the vesk binary.

#include <string>
#include <vector>

namespace vesk::app {

// The command line, parsed with Go flag semantics: -config x, -config=x,
// --config x; parsing stops at the first non-option or after "--".
struct CommandLine {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  std::string configPath = "/etc/vesk/config.yaml";
  std::string error;  // for Outcome::Error
};

CommandLine ParseCommandLine(const std::vector<std::string>& args);
std::string UsageText(const std::string& program);

}  // namespace vesk::app
