// Runs the built vesk with threat scanning and notification on, against a local
// webhook receiver: a planted miner is announced once and logged at every scan.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "base/host.h"
#include "base/json.h"
#include "support/daemon_binary.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"
#include "support/threat_fixtures.h"
#include "support/threat_webhook_sink.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Counts the matches of part in text, overlapping ones included, because each search resumes one
// character past the last match start; for example, "aaa" holds "aa" twice.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The test plants a file named xmrig in a directory the daemon is told to scan and points the
// threat webhook at a local sink. It waits for two scans to log the finding, then checks that the
// sink received the finding in exactly one POST.
TEST(ThreatAlerts, PlantedMinerIsAnnouncedOnceAndLoggedAtEveryScan) {
  testing::TempDir dir;
  testing::TmpTree scan("vesk-sys-threat-");
  // The content is arbitrary: the expected log line below gives the reason as a file-name match,
  // so the finding rests on the name xmrig alone.
  std::string planted = scan.write("xmrig", "not really a miner\n");
  testing::WebhookSink hook;
  std::string logDir = dir.file("log");
  // A percentage can never reach 101, so no resource alert can fire and only the threat scanner
  // sends anything; interval_sec 2 lets two scans finish well inside the 60 s wait.
  std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                               "}\n"
                                               "thresholds:\n"
                                               "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                               "  process: {cpu_percent: 101, mem_percent: 101}\n"
                                               "metrics:\n"
                                               "  alert:\n"
                                               "    webhook: " +
                                               hook.url("/threat-hook") +
                                               "\n"
                                               "threat:\n"
                                               "  enabled: true\n"
                                               "  interval_sec: 2\n"
                                               "  notify: true\n"
                                               "  scan_dirs: [" +
                                               scan.path() + "]\n");
  std::string out = dir.file("out.txt");
  // The daemon's stdout and stderr go to out.txt, which each failed assertion prints.
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);

  // The exact monitor.log line for the planted file; the test needs it at least twice, once per
  // scan, even though the webhook must carry it only once.
  const std::string logLine = "  [W]  threat [high] xmrig score=5 path=" + planted +
                              " reasons=文件名命中挖矿/木马特征: xmrig\n";
  std::string log;
  // Polls every 50 ms for up to 60 s and re-reads the whole log each time, so occurrences always
  // counts from the start of the file.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (occurrences(log, logLine) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    log = testing::readAll(logDir + "/monitor.log");
  }
  // On a timeout, both the log and the daemon's own output are printed.
  ASSERT_GE(occurrences(log, logLine), 2u) << log << testing::readAll(out);
  ::kill(daemon.pid(), SIGTERM);
  // SIGTERM must end the daemon with exit status 0, that is, an orderly shutdown.
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);

  // Read again after exit so the checks see everything written before shutdown.
  log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(log.find("  [I]  threat scanner started, interval=2s\n"), std::string::npos) << log;
  // Other findings of this machine may come and go between scans; the planted file
  // is in exactly one post.
  size_t posts = 0;
  // Every request the sink received must be a POST to the configured path with a JSON object as
  // its body.
  for (const auto& r : hook.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/threat-hook");
    auto body = json::parse(r.body);
    ASSERT_TRUE(body && body->is_object()) << r.body;
    // rfind with position 0 succeeds only at the very start, so the raw text must begin with the
    // host key, the quoted host name, then the threats array; this fixes key order, which the
    // parsed object alone would not show.
    EXPECT_EQ(r.body.rfind("{\"host\":" + json::quote(base::hostName()) + ",\"threats\":[", 0), 0u)
        << r.body;
    for (const auto& f : (*body)["threats"]) {
      // Findings about other files or processes on this machine are skipped; only the planted path
      // is counted.
      if (f.value("path", "") != planted) continue;
      ++posts;
      EXPECT_EQ(f["type"], "file");
      EXPECT_EQ(f["name"], "xmrig");
      EXPECT_EQ(f["score"], 5);
      EXPECT_EQ(f["severity"], "high");
      // A file finding carries no pid key.
      EXPECT_FALSE(f.contains("pid"));
    }
  }
  // One finding across all posts, against at least two log lines: the notifier posts a finding
  // once, not at each scan.
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(log.find("threat webhook failed"), std::string::npos) << log;
}

// The daemon's configuration for a threat scan every two seconds with nothing
// else that alerts; extra is appended to the threat section.
std::string threatConfig(testing::TempDir& dir, const std::string& scanDir,
                         const std::string& extra) {
  // Writes vesk.yaml into dir and returns its path. extra must begin with two spaces so that it
  // lands inside the threat section; no webhook or notify is set here.
  return dir.write("vesk.yaml", "paths: {log_dir: " + dir.file("log") +
                                    "}\n"
                                    "thresholds:\n"
                                    "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                    "  process: {cpu_percent: 101, mem_percent: 101}\n"
                                    "threat:\n"
                                    "  enabled: true\n"
                                    "  interval_sec: 2\n"
                                    "  scan_dirs: [" +
                                    scanDir + "]\n" + extra);
}

// Waits until the log holds line at least n times; returns the log.
std::string awaitLog(const std::string& logPath, const std::string& line, size_t n) {
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Returns the last snapshot read, even after the 60 s deadline, so callers must check the count
  // themselves.
  while (occurrences(log, line) < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    log = testing::readAll(logPath);
  }
  return log;
}

// A renamed copy of sleep runs, its executable is deleted, and a signature database holds the
// copy's hash. The scan directory stays empty and the file is gone, so the expected finding can
// only come from the running process.
TEST(ThreatAlerts, ProcessWhoseExecutableWasDeletedIsMatchedByItsHash) {
  testing::TempDir dir;
  testing::TmpTree scan("vesk-sys-threat-del-");
  testing::TmpTree bin("vesk-sys-threat-bin-");
  std::string exe = bin.file("worker");
  std::filesystem::copy_file("/usr/bin/sleep", exe);
  { std::ofstream(exe, std::ios::app | std::ios::binary) << "\nvesk-sys-marker " << bin.path(); }
  // owner_all grants the owner read, write and execute, which the exec below needs.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  // The bytes hashed for the signature are taken before the file is deleted.
  std::string body = testing::readAll(exe);
  // Sleeping 120 s keeps the process alive past the 60 s wait.
  testing::Child worker({exe, "120"});
  // Waits up to 200 × 10 ms = 2 s until /proc reports comm as "worker", meaning the exec has
  // happened; deleting the file earlier could make the start fail.
  for (int i = 0;
       i < 200 && testing::readAll("/proc/" + std::to_string(worker.pid()) + "/comm") != "worker\n";
       ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::filesystem::remove(exe);

  // A signature line holds the sha256 hex, the size in bytes and a name, separated by colons; the
  // name Vesk.Gone then appears in the expected log line.
  std::string db = dir.write("sigs/deleted.hsb", base::sha256Hex(body) + ":" +
                                                     std::to_string(body.size()) + ":Vesk.Gone\n");
  // signature_db.path names the sigs directory, not the .hsb file.
  std::string cfg = threatConfig(dir, scan.path(),
                                 "  signature_db:\n"
                                 "    enabled: true\n"
                                 "    path: " +
                                     dir.file("sigs") + "\n");
  std::string out = dir.file("out.txt");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);
  // Score 10 and the sha256 reason set this finding apart from the file-name rule in the first
  // test.
  const std::string line = "  [W]  threat [high] Vesk.Gone score=10 path=" + exe +
                           " reasons=病毒库命中(sha256): Vesk.Gone\n";
  std::string log = awaitLog(dir.file("log/monitor.log"), line, 1);
  // log is the snapshot taken as soon as the line first appeared, so a count of 1 shows it was not
  // written twice within that scan.
  EXPECT_EQ(occurrences(log, line), 1u) << log << testing::readAll(out);
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);
}

// clamscan is run through a wrapper that points it at an empty database directory, so every scan
// fails. After three runs, the daemon's cannot-scan warning must appear exactly once.
TEST(ThreatAlerts, ClamscanWithoutADatabaseIsWarnedAboutOnce) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
  testing::TempDir dir;
  testing::TmpTree scan("vesk-sys-threat-clam-");
  scan.write("clean.txt", "nothing here\n");
  // An empty database directory makes clamscan exit with status 2 and print the message checked at
  // the end.
  std::filesystem::create_directories(dir.file("nodb"));
  // The wrapper appends "run" to a file on each call, so the test can count invocations, and
  // passes the daemon's arguments through unchanged.
  std::string wrapper =
      dir.write("clamscan-nodb", "#!/bin/sh\necho run >> " + dir.file("runs") +
                                     "\nexec clamscan -d " + dir.file("nodb") + " \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  std::string cfg = threatConfig(dir, scan.path(),
                                 "  clamav:\n"
                                 "    enabled: true\n"
                                 "    path: " +
                                     wrapper + "\n");
  std::string out = dir.file("out.txt");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);
  // Everything after "exit status 2: " is clamscan's own output, so the match stops there.
  const std::string warning = "  [W]  threat " + wrapper + " cannot scan: exit status 2: ";
  std::string runs;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for at least three invocations, up to 60 s.
  while (occurrences(runs, "run\n") < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    runs = testing::readAll(dir.file("runs"));
  }
  ASSERT_GE(occurrences(runs, "run\n"), 3u) << testing::readAll(out);
  std::this_thread::sleep_for(500ms);  // the third run's output is parsed and logged
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);
  std::string log = testing::readAll(dir.file("log/monitor.log"));
  // Three failing runs, yet one warning.
  EXPECT_EQ(occurrences(log, warning), 1u) << log;
  // clamscan's own error text reaches the log.
  EXPECT_NE(log.find("No supported database files found"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk
