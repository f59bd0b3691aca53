// The remote copy against a real sshd and rsync on loopback.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/host.h"
#include "base/timefmt.h"
#include "central/push.h"
#include "logging/capture.h"
#include "support/proc_fixtures.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace vesk::central {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Fixed clock value handed to PushOptions, so target() can rebuild the same dated directory that
// PushIncident creates.
constexpr std::time_t kCopyTime = 1709633700;  // the date of the copies below
// The incident's base name, used both by makeIncident and as the last component of the expected
// remote path.
const char* const kIncident = "20240305-101500-process_cpu";

// Relative path -> content ("<dir>" for directories) of everything under root.
std::map<std::string, std::string> treeOf(const std::string& root) {
  // Keys are relative to root, so a source tree and its copy compare equal despite different
  // prefixes; the walk uses an error_code and stops at the first error, so a missing root gives an
  // empty map instead of throwing.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // Directories map to "<dir>", so a directory differs from an empty file and counts as an
    // entry.
    out[rel] = it->is_directory() ? "<dir>" : testing::readAll(it->path().string());
  }
  return out;
}

// Holds two files, a subdirectory and an empty file in it: four entries in treeOf, which the first
// test checks after the copy.
std::string makeIncident(const testing::TempDir& tmp) {
  std::string dir = tmp.file(std::string("incidents/") + kIncident);
  tmp.write(std::string("incidents/") + kIncident + "/meta.jsonl", "{\"status\":\"completed\"}\n");
  tmp.write(std::string("incidents/") + kIncident + "/ps.txt", "PID CMD\n1 init\n");
  tmp.write(std::string("incidents/") + kIncident + "/threads/1234.txt", "");
  return dir;
}

// Records each back-off pause in seconds instead of sleeping; onSleep lets a test change the
// server between attempts.
struct SleepLog {
  std::vector<int64_t> pauses;
  std::function<void()> onSleep;
  SleepFn fn() {
    // Captures this, so the SleepLog must outlive every PushOptions built from it; as a fixture
    // member it lives through the whole test.
    return [this](seconds s) {
      pauses.push_back(s.count());
      if (onSleep) onSleep();
    };
  }
};

// One sshd is shared by all tests of the suite, started in SetUpTestSuite and deleted in
// TearDownTestSuite; each test gets its own TempDir and SleepLog.
class RemotePush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::TestSshd(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // A server that failed to start leaves a non-empty error, and every test is skipped rather
    // than failing.
    if (!server_->error().empty()) GTEST_SKIP() << "no test sshd: " << server_->error();
  }

  // PATH with an ssh wrapper for the given port in front.
  static std::string pathFor(int port = 0) {
    const char* old = std::getenv("PATH");
    // Port 0 selects the wrapper for the test sshd; a null PATH leaves an empty tail after the
    // colon.
    return server_->wrapperDir(port) + ":" + (old ? old : "");
  }
  PushOptions options() {
    PushOptions o;
    o.sleep = sleeps_.fn();
    o.clock = [] { return kCopyTime; };
    return o;
  }
  static std::string target(const std::string& root) {
    // Expected layout: root/local host name/date of kCopyTime/incident name.
    return root + "/" + base::hostName() + "/" + base::dateText(kCopyTime) + "/" + kIncident;
  }

  static testing::TestSshd* server_;
  testing::TempDir tmp_;
  SleepLog sleeps_;
};

testing::TestSshd* RemotePush::server_ = nullptr;

TEST_F(RemotePush, CopiesEveryFileUnderHostAndDate) {
  std::string incident = makeIncident(tmp_);
  // A key path with a space goes through rsync's -e text intact.
  fs::create_directories(tmp_.file("my keys"));
  // ssh refuses a private key readable by others, hence the 0600 on the copy.
  fs::copy_file(server_->clientKey(), tmp_.file("my keys/id"));
  ::chmod(tmp_.file("my keys/id").c_str(), 0600);

  // Would appear only if a shell evaluated the $(touch ...) in the second root.
  std::string trap = tmp_.file("pwned");
  struct Case {
    std::string root;
    std::string key;
  } cases[] = {
      {tmp_.file("aggregated"), server_->clientKey()},
      // Shell syntax in the configured path stays a literal directory name.
      {tmp_.file("agg dir/$(touch " + trap + ")"), tmp_.file("my keys/id")},
  };
  testing::PathOverride path(pathFor());
  for (const auto& c : cases) {
    // Three attempts are allowed, but the first succeeds, so no pause is recorded.
    Reply o = PushIncident(incident, "127.0.0.1", server_->user(), c.root, 3, c.key, options());
    EXPECT_TRUE(o.ok()) << textOf(o) << "\n" << server_->log();
    EXPECT_EQ(textOf(o), "ok");
    auto copied = treeOf(target(c.root));
    EXPECT_EQ(copied, treeOf(incident)) << c.root;
    // Four entries: two files, the threads directory and the empty file in it.
    EXPECT_EQ(copied.size(), 4u);
  }
  EXPECT_FALSE(fs::exists(trap));
  EXPECT_TRUE(sleeps_.pauses.empty());
}

// A user or host that looks like an option stays an operand of ssh and rsync: no
// ProxyCommand is taken from it, and "-V" (which makes both print their version and
// exit 0) does not pass for a copy that never happened.
TEST_F(RemotePush, OptionLikeUserOrHostIsNeverReadAsAnOption) {
  std::string incident = makeIncident(tmp_);
  const std::string trap = tmp_.file("pwned");
  struct {
    std::string user, host;
  } cases[] = {
      {"-V", "127.0.0.1"},
      {"-oProxyCommand=touch " + trap + "-user", "127.0.0.1"},
      {server_->user(), "-oProxyCommand=touch " + trap + "-host"},
  };
  testing::PathOverride path(pathFor());
  for (const auto& c : cases) {
    // One attempt each, so every case fails without a pause.
    Reply o = PushIncident(incident, c.host, c.user, tmp_.file("aggregated"), 1,
                           server_->clientKey(), options());
    EXPECT_FALSE(o.ok()) << c.user << "@" << c.host;
    // The "mkdir failed: " prefix shows the first step failed and rsync never ran, so the "-V"
    // case cannot pass for a copy.
    EXPECT_EQ(o.error().rfind("mkdir failed: ", 0), 0u) << o.error();
  }
  EXPECT_FALSE(fs::exists(tmp_.file("aggregated")));
  // The traps are named trap+"-user" and trap+"-host", so any file starting with "pwned" means a
  // ProxyCommand ran.
  for (const auto& entry : fs::directory_iterator(tmp_.path()))
    EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos)
        << entry.path();
}

TEST_F(RemotePush, HomeRelativePathLandsInTheHome) {
  if (server_->home().empty()) GTEST_SKIP() << "the test sshd has no home of its own";
  std::string incident = makeIncident(tmp_);
  testing::PathOverride path(pathFor());
  for (std::string root : {"~/agg", "~/agg dir"}) {
    SCOPED_TRACE(root);
    Reply o = PushIncident(incident, "127.0.0.1", server_->user(), root, 1, server_->clientKey(),
                           options());
    EXPECT_TRUE(o.ok()) << textOf(o) << "\n" << server_->log();
    // substr(1) drops the "~", so "~/agg" is expected at home + "/agg".
    EXPECT_EQ(treeOf(target(server_->home() + root.substr(1))), treeOf(incident));
  }
  // A quoted tilde would have made a literal "~" directory in the remote home instead of expanding
  // it.
  EXPECT_FALSE(fs::exists(server_->home() + "/~"));
  EXPECT_TRUE(sleeps_.pauses.empty());
}

TEST_F(RemotePush, FailedAttemptsReportTheLastReason) {
  std::string incident = makeIncident(tmp_);
  // Its port stands in for a server that does not answer, used by the "hung server" case.
  testing::SilentListener hung;
  struct Case {
    const char* name;
    int port;  // 0: the test sshd
    std::string key;
    int64_t attempts;
    std::string reasonPart;
    std::vector<int64_t> pauses;
    // Defaults to PushOptions' own mkdir timeout; the hung case shortens it to 400 ms to keep the
    // test quick.
    command::Millis timeout = PushOptions().mkdirTimeout;
  } cases[] = {
      {"closed port",
       testing::closedLoopbackPort(),
       server_->clientKey(),
       2,
       "Connection refused",
       {1, 2}},
      {"refused key", 0, server_->strangerKey(), 1, "Permission denied (publickey)", {1}},
      {"hung server", hung.port(), server_->clientKey(), 1, "timeout", {1}, command::Millis(400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's SleepLog is shared by every case, so its pauses are cleared first.
    sleeps_.pauses.clear();
    testing::PathOverride path(pathFor(c.port));
    PushOptions o = options();
    o.mkdirTimeout = c.timeout;
    Reply r = PushIncident(incident, "127.0.0.1", server_->user(), tmp_.file("agg"), c.attempts,
                           c.key, o);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(textOf(r).rfind("mkdir failed: ", 0), 0u) << textOf(r);
    EXPECT_NE(textOf(r).find(c.reasonPart), std::string::npos) << textOf(r);
    if (c.port == hung.port()) {
      // A timeout reports exactly "timeout" after the prefix, with no output appended.
      EXPECT_EQ(textOf(r), "mkdir failed: timeout");
    }
    // Pauses double from 1 second and follow each failed attempt, the last included: two attempts
    // give {1, 2}.
    EXPECT_EQ(sleeps_.pauses, c.pauses);
  }
  EXPECT_FALSE(fs::exists(tmp_.file("agg")));
}

TEST_F(RemotePush, SecondAttemptSucceedsAfterOnePause) {
  std::string incident = makeIncident(tmp_);
  std::string key = tmp_.file("late_key");
  // A fresh key the server does not yet accept, so the first attempt fails.
  ASSERT_EQ(testing::runQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}), 0);
  sleeps_.onSleep = [&] { server_->authorize(key); };  // the operator fixes the key meanwhile

  testing::PathOverride path(pathFor());
  Reply o =
      PushIncident(incident, "127.0.0.1", server_->user(), tmp_.file("agg"), 3, key, options());
  EXPECT_TRUE(o.ok()) << textOf(o);
  // Exactly one pause: the second attempt, after the key was authorized, succeeded.
  EXPECT_EQ(sleeps_.pauses, (std::vector<int64_t>{1}));
  EXPECT_EQ(treeOf(target(tmp_.file("agg"))), treeOf(incident));
}

TEST_F(RemotePush, RsyncFailureIsTheReason) {
  std::string incident = makeIncident(tmp_);
  // Only the ssh wrapper on PATH: the remote mkdir works, the local rsync is missing.
  testing::PathOverride path(server_->wrapperDir());
  Reply o = PushIncident(incident, "127.0.0.1", server_->user(), tmp_.file("agg"), 2,
                         server_->clientKey(), options());
  // The reason is rsync's exec error without the "mkdir failed" prefix, and with two attempts the
  // pauses are {1, 2}.
  EXPECT_FALSE(o.ok());
  EXPECT_EQ(textOf(o), "exec: \"rsync\": executable file not found in $PATH");
  EXPECT_EQ(sleeps_.pauses, (std::vector<int64_t>{1, 2}));
  // The date directory exists, showing the remote mkdir ran before rsync failed.
  EXPECT_TRUE(fs::is_directory(fs::path(target(tmp_.file("agg"))).parent_path()));
}

TEST_F(RemotePush, AggregatePushLogsTheOutcome) {
  std::string incident = makeIncident(tmp_);
  testing::PathOverride path(pathFor());
  config::Aggregate settings;
  settings.Enabled = true;
  settings.CentralHost = "127.0.0.2";  // loopback, but not one of the local-copy names
  settings.CentralUser = server_->user();
  settings.CentralPath = tmp_.file("agg");
  // A single attempt, so the failing push below logs once without retrying.
  settings.Retry = 1;

  settings.SSHKey = server_->clientKey();
  {
    logging::Capture log;
    Aggregator(settings, "source-host", options()).aggregatePush(incident);
    // Success logs one info line naming CentralHost.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"[I] rsync to 127.0.0.2 done"}));
  }
  EXPECT_EQ(treeOf(target(tmp_.file("agg"))), treeOf(incident));

  // A key the server refuses makes the same push fail at the mkdir step.
  settings.SSHKey = server_->strangerKey();
  {
    logging::Capture log;
    Aggregator(settings, "source-host", options()).aggregatePush(incident);
    // Exactly one warning line, carrying the mkdir failure and ssh's own reason.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[W] rsync to 127.0.0.2 failed: mkdir failed: ", 0), 0u)
        << log.lines()[0];
    EXPECT_TRUE(log.hasSubstring("Permission denied (publickey)"));
  }
}

}  // namespace
}  // namespace vesk::central
