// What the daemon writes is for root alone: runs the built vesk through a real
// capture and looks at the mode of everything it left; and the start-up refusals
// of a configuration or a log directory another user could change.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/fs.h"
#include "model/model.h"
#include "support/as_nobody.h"
#include "support/daemon_binary.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

std::string completedIncident(const std::string& incidents, pid_t pid) {
  auto names = base::listDir(incidents);
  if (!names) return "";
  for (const auto& name : *names) {
    auto text = base::readFile(incidents + "/" + name + "/meta.jsonl");
    if (!text) continue;
    auto meta = model::ParseIncidentMeta(*text);
    if (meta && meta->Status == "completed" && !meta->SuspectPIDs.empty() &&
        meta->SuspectPIDs.front() == pid)
      return incidents + "/" + name;
  }
  return "";
}

// A Go service with a pprof endpoint burns CPU: the capture runs the evidence tools,
// downloads and renders its profiles (files made by child processes too), writes the
// record and the repair advice, and copies the incident to a local central tree.
TEST(Modes, EverythingACaptureWritesIsPrivateAndTheLogGroupReadable) {
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // nobody may walk down to the files
  testing::GoPprofService svc(testing::mapAllocSource(), "vesk-modes-svc", {});
  ASSERT_EQ(svc.error(), "");
  const std::string logDir = dir.file("log");
  // An incident directory of an earlier version, world-readable.
  const std::string earlier = logDir + "/incidents/20240101-000000-process_cpu";
  ASSERT_TRUE(base::mkdirAll(earlier).ok());
  ASSERT_TRUE(base::writeFileWhole(earlier + "/top.txt", "ps\n", 0644).ok());
  ASSERT_EQ(::chmod((logDir + "/incidents").c_str(), 0755), 0);
  const std::string central = dir.file("central");
  const std::string cfg = dir.write(
      "vesk.yaml", "paths: {log_dir: " + logDir +
                       "}\n"
                       "sampling: {interval_sec: 1, window_sec: 2}\n"
                       "cooldown_sec: 30\n"
                       "collection: {total_timeout_sec: 30, pprof_profile_seconds: 2, "
                       "max_suspect_pids: 2}\n"
                       "go_pprof_targets: {vesk-modes-svc: \"" +
                       svc.baseURL() +
                       "\"}\n"
                       "aggregate: {enabled: true, central_host: localhost, central_path: " +
                       central +
                       "}\n"
                       "thresholds:\n"
                       "  system: {cpu_percent: 101, mem_percent: 101}\n"
                       "  process: {cpu_percent: 10, mem_percent: 101}\n");
  ASSERT_EQ(::chmod(cfg.c_str(), 0644), 0);

  std::string incident;
  {
    testing::Child d({testing::daemonBinary(), "-config", cfg}, dir.file("out.txt"));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
    while (incident.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      incident = completedIncident(logDir + "/incidents", svc.pid());
    }
    ::kill(d.pid(), SIGTERM);  // a capture in progress finishes first
    EXPECT_EQ(d.wait(), 0) << testing::readAll(dir.file("out.txt"));
  }
  const std::string log = testing::readAll(logDir + "/monitor.log");
  ASSERT_FALSE(incident.empty()) << "no completed incident of pid " << svc.pid() << "\n" << log;

  EXPECT_NE(log.find("[W]  config " + cfg +
                     " is readable by group or others (mode 0644); it holds secrets, make it 0600"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[I]  incident directory " + logDir + "/incidents made private (mode 0700)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[I]  1 earlier incident directories made private (mode 0700)"),
            std::string::npos)
      << log;
  EXPECT_EQ(modeOf(earlier), 0700u);

  const std::string id = std::to_string(svc.pid());
  std::map<std::string, mode_t> seen;
  for (const std::string& root : {logDir + "/incidents", central}) {
    EXPECT_EQ(modeOf(root), 0700u) << root;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string p = e.path().string();
      if (p.rfind(earlier, 0) == 0) continue;  // left as an earlier version wrote it
      seen[p] = modeOf(p);
      EXPECT_EQ(seen[p], e.is_directory() ? 0700u : 0600u) << p;
    }
  }
  // What the capture wrote, by writer: collectors, a tool writing its own file, the
  // record, the advice, the copy.
  for (const std::string& name :
       std::vector<std::string>{"/top.txt", "/proc-" + id + ".txt", "/go-" + id + "-cpu.pb.gz",
                                "/go-" + id + "-cpu.svg", "/meta.jsonl", "/repair.md"}) {
    EXPECT_EQ(seen.count(incident + name), 1u) << name;
  }
  EXPECT_EQ(modeOf(logDir + "/monitor.log"), 0640u);

  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  for (const std::string& p : {incident + "/top.txt", logDir + "/monitor.log"})
    EXPECT_NE(testing::runAsNobody({"cat", p}), 0) << p;
  EXPECT_NE(testing::runAsNobody({"ls", logDir + "/incidents"}), 0);
}

TEST(Modes, StartRefusesWhatAnotherUserCouldChange) {
  struct Case {
    const char* what;
    mode_t configMode;
    mode_t logDirMode;  // 0: not created beforehand
    const char* message;
  } cases[] = {
      {"a configuration others may write", 0666, 0, " is writable by group or others (mode 0666)"},
      {"a configuration its group may write", 0620, 0,
       " is writable by group or others (mode 0620)"},
      {"a world-writable log directory", 0600, 01777,
       "init logging failed: LOGDIR is writable by group or others (mode 1777)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const std::string logDir = dir.file("log");
    if (c.logDirMode != 0) {
      ASSERT_TRUE(base::mkdirAll(logDir).ok());
      ASSERT_EQ(::chmod(logDir.c_str(), c.logDirMode), 0);
    }
    const std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir + "}\n");
    ASSERT_EQ(::chmod(cfg.c_str(), c.configMode), 0);
    testing::RunOutcome r = testing::runToEnd({testing::daemonBinary(), "-config", cfg});
    EXPECT_EQ(r.status, 1) << r.output;
    std::string message = c.message;
    if (auto at = message.find("LOGDIR"); at != std::string::npos) message.replace(at, 6, logDir);
    EXPECT_NE(r.output.find(message), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(logDir + "/monitor.log"));
  }
}

}  // namespace
}  // namespace vesk
