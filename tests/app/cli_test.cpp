/*
 * Checks ParseCommandLine against a table of argument lists, each paired with its expected outcome
 * and either the resulting config path or the error text. It then checks that the usage text
 * contains the config-file phrase.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

namespace vesk::app {
namespace {

TEST(CommandLine, GoFlagSemantics) {
  using O = CommandLine::Outcome;
  // Cases show that one or two dashes, with either = or a separate value, give the same path. The
  // last -config wins, and an empty value after = stays empty. Parsing stops at the first non-flag
  // or after --.
  struct Case {
    std::vector<std::string> args;
    O outcome;
    std::string path;  // or the error
  } cases[] = {
      {{}, O::Run, "/etc/vesk/config.yaml"},
      {{"-config", "a.yaml"}, O::Run, "a.yaml"},
      {{"-config=b.yaml"}, O::Run, "b.yaml"},
      {{"--config", "c.yaml"}, O::Run, "c.yaml"},
      {{"--config=d.yaml"}, O::Run, "d.yaml"},
      {{"-config=", "x"}, O::Run, ""},
      {{"-config", "a", "-config", "e"}, O::Run, "e"},
      {{"-config", "a", "rest", "-bogus"}, O::Run, "a"},  // parsing stops at "rest"
      {{"--", "-bogus"}, O::Run, "/etc/vesk/config.yaml"},
      {{"-h"}, O::Help, ""},
      {{"-help"}, O::Help, ""},
      {{"-bogus"}, O::Error, "flag provided but not defined: -bogus"},
      {{"-config"}, O::Error, "flag needs an argument: -config"},
      {{"---config", "x"}, O::Error, "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    CommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.outcome, c.outcome);
    // Help cases carry no string to compare, so only Run checks the path and only Error checks the
    // message.
    if (c.outcome == O::Run) {
      EXPECT_EQ(cl.configPath, c.path);
    } else if (c.outcome == O::Error) {
      EXPECT_EQ(cl.error, c.path);
    }
  }
  EXPECT_NE(UsageText("vesk").find("配置文件路径"), std::string::npos);
}

}  // namespace
}  // namespace vesk::app
