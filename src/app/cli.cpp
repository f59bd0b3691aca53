/*
 * Parses the arguments that follow the program name. It accepts only -h/-help, which asks for
 * help, and -config, which takes its value either after '=' or as the next argument. It stops at
 * the first non-option or at "--", and the first bad or unknown flag ends parsing with an error.
 */
#include "app/cli.h"

namespace vesk::app {

CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters, so it ends parsing like any operand.
    if (a.size() < 2 || a[0] != '-') break;  // first non-option ends parsing
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--"
    std::string body = a.substr(dashes);
    // Rejects "---x", "-=x" and "--=x".
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = "bad flag syntax: " + a;
      return cl;
    }
    std::string name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      cl.outcome = CommandLine::Outcome::Help;
      return cl;
    }
    if (name != "config") {
      cl.outcome = CommandLine::Outcome::Error;
      cl.error = "flag provided but not defined: -" + name;
      return cl;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        cl.outcome = CommandLine::Outcome::Error;
        cl.error = "flag needs an argument: -" + name;
        return cl;
      }
      // The next argument is taken as the value even when it begins with '-'.
      value = args[++i];
    }
    // When -config is given more than once, the last one wins.
    cl.configPath = value;
  }
  return cl;
}

std::string UsageText(const std::string& program) {
  return "Usage of " + program +
         ":\n  -config string\n    \t配置文件路径 (default \"/etc/vesk/config.yaml\")\n";
}

}  // namespace vesk::app
