#include "command/runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::command {
namespace {

int openDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

bool hasChildren() {
  errno = 0;
  return !(waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD);
}

TEST(Runner, FramesEveryOutcome) {
  struct Case {
    Millis timeout;
    std::string name;
    Args args;
    int code;
    std::string text;
  } cases[] = {
      {seconds(5),
       "vesk-no-such-tool",
       {"-x", "y"},
       127,
       "[unavailable] vesk-no-such-tool not installed\n"},
      {seconds(5), "sh", {"-c", "echo one; exit 3"}, 3, "one\n"},
      {seconds(5), "true", {}, 0, ""},
      {seconds(1.9),
       "sh",
       {"-c", "echo partial; sleep 30"},
       -1,
       "[timeout 1s] sh -c echo partial; sleep 30\n"},
      {seconds(5), "sh", {"-c", "echo out; echo err >&2; echo out2"}, 0, "out\nerr\nout2\n"},
      {seconds(5), "sh", {"-c", "echo bye; kill -9 $$"}, -1, "bye\n"},
      {seconds(5), "cat", {}, 0, ""},  // stdin is /dev/null
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    RunResult r = RunRC(c.timeout, c.name, c.args);
    EXPECT_EQ(r.code, c.code) << joinCmd(c.name, c.args);
    EXPECT_EQ(r.text, c.text) << joinCmd(c.name, c.args);

    // Streamed to a file, the file holds the same text; only bracketed lines come back.
    std::string path = dir.file("out.txt");
    RunResult f = RunToFile(c.timeout, c.name, c.args, path);
    EXPECT_EQ(f.code, c.code) << joinCmd(c.name, c.args);
    EXPECT_EQ(f.text, c.text.rfind('[', 0) == 0 ? c.text : "") << joinCmd(c.name, c.args);
    EXPECT_EQ(testing::readAll(path), c.text) << joinCmd(c.name, c.args);
  }
}

TEST(Runner, StreamsLargeOutputToTheFileAndDrainsAFileThatRefusesIt) {
  testing::TempDir dir;
  const Args big = {"-c", "head -c 5000000 /dev/zero | tr '\\0' x"};
  RunResult r = RunToFile(seconds(20), "sh", big, dir.file("big.txt"));
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(testing::readAll(dir.file("big.txt")).size(), 5000000u);
  // A file that takes no bytes past 1 MiB (the file-size limit): the tool must still
  // run to its end, not block on the pipe.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit capped{1 << 20, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &capped), 0);
  r = RunToFile(seconds(20), "sh", big, dir.file("capped.txt"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(testing::readAll(dir.file("capped.txt")).size(), 1u << 20);
  // A device is no output file: refused before the tool runs (and never chmod'ed).
  r = RunToFile(seconds(20), "sh", big, "/dev/full");
  EXPECT_EQ(r.code, -2);
  EXPECT_NE(r.text.find("open /dev/full: not a regular file"), std::string::npos) << r.text;
}

TEST(Runner, StartFailureIsFramedAsError) {
  testing::TempDir dir;
  std::string script = dir.write("noexec-interp", "#!/nonexistent/interpreter\n");
  chmod(script.c_str(), 0755);
  RunResult r = RunRC(seconds(5), script, {"a"});
  EXPECT_EQ(r.code, -2);
  EXPECT_EQ(r.text.rfind("[error] " + script + " a: ", 0), 0u) << r.text;
}

TEST(Runner, CapturesLargeOutputWhole) {
  RunResult r = RunRC(seconds(20), "sh", {"-c", "head -c 5000000 /dev/zero | tr '\\0' x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.text.size(), 5000000u);
}

TEST(Runner, KillsTheWholeGroupAtTheDeadlineAndLeaksNothing) {
  int before = openDescriptors();
  // The grandchild keeps the output pipe open; the deadline must still hold.
  RunResult r = RunRC(seconds(1), "bash", {"-lc", "sleep 30 & sleep 30"});
  EXPECT_EQ(r.code, -1);
  EXPECT_EQ(r.text, "[timeout 1s] bash -lc sleep 30 & sleep 30\n");
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_FALSE(hasChildren());
}

TEST(Runner, ToolThatClosesOutputButRunsOnIsStillTimedOut) {
  RunResult r = RunRC(seconds(1), "sh", {"-c", "exec >/dev/null 2>&1; sleep 30"});
  EXPECT_EQ(r.code, -1);
  EXPECT_FALSE(hasChildren());
}

TEST(Runner, ConcurrentCallsAreIndependent) {
  std::vector<std::thread> threads;
  std::vector<RunResult> results(6);
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      results[i] = i % 2 ? RunRC(seconds(1), "sleep", {"5"})
                         : RunRC(seconds(5), "sh", {"-c", "echo " + std::to_string(i)});
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 6; ++i) {
    if (i % 2)
      EXPECT_EQ(results[i].code, -1);
    else
      EXPECT_EQ(results[i].text, std::to_string(i) + "\n");
  }
}

TEST(Look, FindsToolsThroughPathAndTestsPathsDirectly) {
  EXPECT_TRUE(look("sh"));
  EXPECT_TRUE(look("/bin/sh"));
  EXPECT_FALSE(look("vesk-no-such-tool"));
  EXPECT_FALSE(look("/etc/passwd"));  // not executable
  EXPECT_FALSE(look("/tmp"));         // a directory
  EXPECT_EQ(joinCmd("ls", {}), "ls");
  EXPECT_EQ(joinCmd("ls", {"-l", "a b"}), "ls -l a b");
}

// Whatever the daemon was started with, a child sees the same few variables: no
// secret, no library preload, no shell start-up file, no PATH of the caller.
TEST(Runner, ChildrenGetOnlyTheFixedEnvironment) {
  testing::TempDir dir;
  const std::string marker = dir.file("startup-file-ran");
  const std::string startup = dir.write("startup.sh", "touch " + marker + "\n");
  testing::EnvOverride secret("VESK_TEST_SMTP_PASSWORD", "hunter2");
  testing::EnvOverride bashEnv("BASH_ENV", startup);
  testing::EnvOverride shEnv("ENV", startup);
  testing::EnvOverride preload("LD_PRELOAD", dir.file("libnothing.so"));
  testing::EnvOverride callerPath("PATH", dir.path() + ":" + kToolPath);
  testing::EnvOverride tz("TZ", "UTC");
  ::unsetenv(kToolPathVar);

  const struct passwd* pw = ::getpwuid(::geteuid());
  ASSERT_NE(pw, nullptr);
  std::vector<std::string> want = {std::string("PATH=") + kToolPath, "LANG=C.UTF-8",
                                   std::string("HOME=") + pw->pw_dir, "TERM=dumb", "TZ=UTC"};
  EXPECT_EQ(childEnvironment(), want);
  std::sort(want.begin(), want.end());

  // env prints exactly what it was given; bash adds its own few (PWD, SHLVL, _).
  RunResult r = RunRC(seconds(5), "env", {});
  ASSERT_EQ(r.code, 0) << r.text;
  std::vector<std::string> got = base::split(std::string(base::trim(r.text)), "\n");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  std::string shell = RunBash(seconds(5),
                              "shopt -q login_shell && echo login || echo plain; "
                              "echo \"$PATH|${VESK_TEST_SMTP_PASSWORD-unset}|${BASH_ENV-unset}\"");
  EXPECT_EQ(shell, std::string("plain\n") + kToolPath + "|unset|unset\n");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0) << "a start-up file ran";
}

// Tools are found through the fixed search path, not through the caller's PATH; the
// override replaces it for the lookup and for the child's PATH alike.
TEST(Look, SearchesTheToolPathNotTheCallersPath) {
  testing::TempDir dir;
  testing::writeExecutable(dir.file("vesk-fake-tool"), "#!/bin/sh\necho \"fake $PATH\"\n");
  {
    testing::EnvOverride callerPath("PATH", dir.path() + ":" + kToolPath);
    ::unsetenv(kToolPathVar);
    EXPECT_EQ(toolPath(), kToolPath);
    EXPECT_FALSE(look("vesk-fake-tool"));
    EXPECT_EQ(RunRC(seconds(5), "vesk-fake-tool", {}).code, 127);
  }
  testing::EnvOverride tools(kToolPathVar, dir.path() + ":/usr/bin:/bin");
  EXPECT_EQ(lookPath("vesk-fake-tool"), dir.file("vesk-fake-tool"));
  EXPECT_EQ(RunOut(seconds(5), "vesk-fake-tool", {}), "fake " + dir.path() + ":/usr/bin:/bin\n");
}

}  // namespace
}  // namespace vesk::command
