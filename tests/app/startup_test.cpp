// The entry's start-up checks: a failing one ends start-up with status 1 and says why.

#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

// Checks handed to Main. One fails with a reason. The other two throw: one a std::exception type,
// and one an int, which has no what() to report.
Status brokenPattern() { return Status::Fail("compile pattern (?P<x: missing )"); }
Status outOfMemory() { throw std::bad_alloc(); }
Status strangeThrow() { throw 42; }

// Every fixed pattern that StartupChecks compiles must be valid, so it reports ok.
TEST(StartupChecks, TheFixedPatternsCompile) { EXPECT_TRUE(StartupChecks().ok()); }

TEST(StartupChecks, AFailedCheckEndsStartUpWithItsReason) {
  testing::TempDir dir;
  // log_dir names a directory that does not exist yet, so its absence afterwards shows the failed
  // check ended start-up before logging was set up.
  dir.write("vesk.yaml", "paths: {log_dir: " + dir.file("logs") + "}\n");
  std::string config = dir.file("vesk.yaml");
  std::vector<std::string> args = {"vesk", "-config", config};
  std::vector<char*> argv;
  // Main takes a mutable char* array like argv. Each pointer points into args, which outlives
  // every call.
  for (std::string& a : args) argv.push_back(a.data());

  ::testing::internal::CaptureStderr();
  int status = Main(static_cast<int>(argv.size()), argv.data(), brokenPattern);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "start-up check failed: compile pattern (?P<x: missing )\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("logs")));  // logging never started
}

// An exception that escapes start-up ends the entry with status 1 and a message.
TEST(StartupChecks, AnEscapingExceptionEndsWithStatusOne) {
  testing::TempDir dir;
  dir.write("vesk.yaml", "paths: {log_dir: " + dir.file("logs") + "}\n");
  std::string config = dir.file("vesk.yaml");
  std::vector<std::string> args = {"vesk", "-config", config};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  struct {
    Status (*check)();
    std::string err;
  } cases[] = {{outOfMemory, "vesk: fatal: std::bad_alloc\n"},
               {strangeThrow, "vesk: fatal: unknown exception\n"}};
  // The fatal message uses the exception's type text for std::bad_alloc and a fixed text for a
  // thrown int.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    int status = Main(static_cast<int>(argv.size()), argv.data(), c.check);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_EQ(err, c.err);
  }
}

}  // namespace
}  // namespace vesk::app
