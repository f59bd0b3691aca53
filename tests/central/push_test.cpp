/*
 * Checks the push building blocks without a server: runCmd's result kinds, the ssh option list,
 * the rsync remote-shell text and destination, the quoted remote mkdir, baseName, and how
 * PushIncident fails when no attempt runs, ssh is absent or the incident directory has no name.
 * The local SleepLog records back-off pauses instead of sleeping, so pause sequences are asserted
 * without waiting. Pointing PATH at an empty TempDir makes any spawn fail with the exec message,
 * so an unexpected command run would show up as text.
 */
#include "central/push.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/proc_fixtures.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace vesk::central {
namespace {

using command::Args;
using command::Millis;
using std::chrono::seconds;

// The result code is the exit status with stdout and stderr merged in order; -1 means a timeout
// (text replaced by "timeout", partial output dropped) or death by signal (output kept); -2 means
// the program could not start, with the exec message as text.
TEST(RunCmd, GivesTheFourKindsOfResult) {
  struct Case {
    Millis timeout;
    std::string program;
    Args args;
    int code;
    std::string output;
  } cases[] = {
      {Millis(5000), "sh", {"-c", "echo out; echo err >&2"}, 0, "out\nerr\n"},
      {Millis(5000), "sh", {"-c", "echo failing; exit 7"}, 7, "failing\n"},
      {Millis(300), "sh", {"-c", "echo partial; sleep 30"}, -1, "timeout"},
      {Millis(5000), "sh", {"-c", "echo bye; kill -9 $$"}, -1, "bye\n"},
      {Millis(5000),
       "vesk-no-such-program",
       {},
       -2,
       "exec: \"vesk-no-such-program\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    command::RunResult r = runCmd(c.timeout, c.program, c.args);
    EXPECT_EQ(r.code, c.code) << command::joinCmd(c.program, c.args);
    EXPECT_EQ(r.text, c.output) << command::joinCmd(c.program, c.args);
  }
}

TEST(PushCommandLine, BuildsSshOptionsRemoteShellAndDestination) {
  // An empty key adds no -i; BatchMode=yes always comes first, so ssh fails instead of prompting
  // for a password.
  EXPECT_EQ(sshOptions(""), (Args{"-o", "BatchMode=yes"}));
  EXPECT_EQ(sshOptions("/k/id"), (Args{"-o", "BatchMode=yes", "-i", "/k/id"}));
  EXPECT_EQ(remoteShell(""), "ssh -o BatchMode=yes");
  EXPECT_EQ(remoteShell("/k/id"), "ssh -o BatchMode=yes -i /k/id");
  // rsync splits the -e text on spaces; quotes keep a key path whole.
  EXPECT_EQ(remoteShell("/my keys/it's"), "ssh -o BatchMode=yes -i '/my keys/it''s'");
  // The destination joins root, host, date and incident and ends in a slash, so rsync fills that
  // directory rather than creating a nested one.
  EXPECT_EQ(destination("monitor", "central", "/var/agg", "web1", "2024-03-05",
                        "20240305-101500-process_cpu"),
            "monitor@central:/var/agg/web1/2024-03-05/20240305-101500-process_cpu/");
}

// Plain paths stay unquoted; a space, $, ; or ' makes remoteMkdir single-quote the whole
// path/host/date word, with an embedded ' written as '\'' for a POSIX shell. This differs from
// remoteShell, which doubles the quote ('it''s') for rsync's -e splitting. A tilde only at the
// very start is left bare; "/srv/~/x" is quoted like any other path.
TEST(PushCommandLine, QuotesTheRemoteMkdirForTheRemoteShell) {
  struct Case {
    std::string path, host, command;
  } cases[] = {
      {"/var/log/agg", "web-1.example", "mkdir -p /var/log/agg/web-1.example/2024-03-05/"},
      {"/srv/a b", "h", "mkdir -p '/srv/a b/h/2024-03-05/'"},
      {"/srv/$(reboot);x", "h", "mkdir -p '/srv/$(reboot);x/h/2024-03-05/'"},
      {"/srv/it's", "h`id`", "mkdir -p '/srv/it'\\''s/h`id`/2024-03-05/'"},
      // The home prefix stays outside the quotes so the remote shell expands it.
      {"~/agg", "h", "mkdir -p ~/agg/h/2024-03-05/"},
      {"~/a b", "h", "mkdir -p ~/'a b/h/2024-03-05/'"},
      {"~", "h", "mkdir -p ~/h/2024-03-05/"},
      {"/srv/~/x", "h", "mkdir -p '/srv/~/x/h/2024-03-05/'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(remoteMkdir(c.path, c.host, "2024-03-05"), c.command);
    // The quoted word reads back as the plain path in a real shell.
    testing::TempDir tmp;
    // printf %s prints its argument unchanged, so the file holds exactly what sh made of the
    // quoted word; for "~/agg" this expects shellQuote to quote the tilde too, since an expanded
    // home would not match.
    std::string script = "printf %s " + shellQuote(c.path + "/" + c.host) + " > " + tmp.file("o");
    ASSERT_EQ(testing::runQuiet({"sh", "-c", script}), 0);
    EXPECT_EQ(testing::readAll(tmp.file("o")), c.path + "/" + c.host);
  }
}

TEST(PushCommandLine, BaseNameIgnoresTrailingSlashes) {
  struct Case {
    std::string path, base;
  } cases[] = {{"/x/incidents/20240305-101500-mem/", "20240305-101500-mem"},
               {"rel/inc", "inc"},
               {"inc", "inc"},
               {"/", "/"},
               {"", "."}};
  // Trailing slashes are dropped before taking the last component; "/" stays "/" and "" gives ".".
  for (const auto& c : cases) EXPECT_EQ(baseName(c.path), c.base) << c.path;
}

// Pauses are recorded in whole seconds; the lambda captures this, so the SleepLog must outlive the
// options it returns.
struct SleepLog {
  std::vector<int64_t> pauses;
  PushOptions options() {
    PushOptions o;
    o.sleep = [this](seconds s) { pauses.push_back(s.count()); };
    return o;
  }
};

// A zero or negative attempt count runs no command, returns an empty error text and never pauses.
TEST(PushIncident, NoAttemptsRunsNothing) {
  SleepLog sleeps;
  testing::TempDir empty;
  testing::PathOverride path(empty.path());
  for (int64_t attempts : {0, -3}) {
    // With PATH empty, any command that did run would fail with a non-empty exec message, so the
    // empty text proves none ran.
    Reply o = PushIncident("/tmp/x", "central", "monitor", "/agg", attempts, "", sleeps.options());
    EXPECT_FALSE(o.ok());
    EXPECT_EQ(textOf(o), "");
  }
  EXPECT_TRUE(sleeps.pauses.empty());
}

TEST(PushIncident, MissingSshFailsEveryAttemptWithBackOff) {
  SleepLog sleeps;
  testing::TempDir empty;
  testing::PathOverride path(empty.path());
  Reply o = PushIncident("/tmp/x", "central", "monitor", "/agg", 3, "", sleeps.options());
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(textOf(o), "mkdir failed: exec: \"ssh\": executable file not found in $PATH");
  // The delay starts at 1 second and doubles per failure: three attempts give 1, 2, 4, a pause
  // following the final failure as well.
  EXPECT_EQ(sleeps.pauses, (std::vector<int64_t>{1, 2, 4}));  // the last one included
}

TEST(PushIncident, RefusesADirectoryWithoutAName) {
  SleepLog sleeps;
  // "/", "" and "/var/log/.." all lack a usable last name; each is refused before the first
  // attempt, so no pause is recorded.
  for (std::string dir : {"/", "", "/var/log/.."}) {
    Reply o = PushIncident(dir, "central", "monitor", "/agg", 2, "", sleeps.options());
    EXPECT_FALSE(o.ok());
    EXPECT_NE(textOf(o).find("invalid incident directory"), std::string::npos) << textOf(o);
  }
  EXPECT_TRUE(sleeps.pauses.empty());
}

}  // namespace
}  // namespace vesk::central
