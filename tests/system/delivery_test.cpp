// Runs the built vesk against receivers that are down when the first alert goes out:
// the alert is retried, survives a restart in the spool, and arrives once.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/json.h"
#include "support/daemon_binary.h"
#include "support/ports.h"
#include "support/proc_fixtures.h"
#include "support/robot_receiver.h"
#include "support/temp_dir.h"
#include "support/threat_fixtures.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::RobotReceiver;

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Polls until done() or the bound passes; done()'s last answer.
bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = 90s) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

size_t spooled(const std::string& logDir) {
  std::error_code ec;
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(logDir + "/spool", ec))
    n += e.path().extension() == ".json";
  return n;
}

// The receiver is not listening at the first scan; it comes up on that port after
// the failed post, and the retry brings it the planted finding once, however many
// scans follow.
TEST(Delivery, ThreatFindingsReachAReceiverThatCameUpLateExactlyOnce) {
  testing::TempDir dir;
  testing::TmpTree scan("vesk-sys-late-");
  std::string planted = scan.write("xmrig", "not really a miner\n");
  const int port = testing::unusedLoopbackPort();
  const std::string logDir = dir.file("log");
  std::string cfg = dir.write(
      "vesk.yaml", "paths: {log_dir: " + logDir +
                       "}\n"
                       "thresholds:\n"
                       "  system: {cpu_percent: 101, mem_percent: 101}\n"
                       "  process: {cpu_percent: 101, mem_percent: 101}\n"
                       "metrics: {alert: {webhook: \"http://127.0.0.1:" +
                       std::to_string(port) +
                       "/threat-hook\"}}\n"
                       "threat: {enabled: true, interval_sec: 2, notify: true, scan_dirs: [" +
                       scan.path() + "]}\n");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, dir.file("out.txt"));
  const std::string logPath = logDir + "/monitor.log";
  ASSERT_TRUE(waitUntil([&] {
    return testing::readAll(logPath).find("threat webhook failed: ") != std::string::npos;
  })) << testing::readAll(logPath)
      << testing::readAll(dir.file("out.txt"));

  RobotReceiver rx(port);
  auto postsOfPlanted = [&] {
    size_t n = 0;
    for (const auto& r : rx.requests()) {
      auto body = json::parse(r.body);
      if (!body || !body->contains("threats")) continue;
      for (const auto& f : (*body)["threats"]) n += f.value("path", "") == planted;
    }
    return n;
  };
  ASSERT_TRUE(waitUntil([&] { return postsOfPlanted() > 0; })) << testing::readAll(logPath);
  // Two more scans see the finding; neither posts it again.
  const std::string scanLine = "threat [high] xmrig score=5 path=" + planted;
  size_t scans = occurrences(testing::readAll(logPath), scanLine);
  ASSERT_TRUE(
      waitUntil([&] { return occurrences(testing::readAll(logPath), scanLine) >= scans + 2; }));
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(dir.file("out.txt"));

  EXPECT_EQ(postsOfPlanted(), 1u);
  for (const auto& r : rx.requests()) {
    auto body = json::parse(r.body);
    ASSERT_TRUE(body) << r.body;
    EXPECT_TRUE((*body)["id"].is_string()) << r.body;  // the receiver's de-duplication key
  }
  EXPECT_EQ(spooled(logDir), 0u);
}

// A busy process triggers an incident while the robot is down; the daemon stops
// before the retry. After the restart (with nothing left to trigger) the robot, now
// up, gets the incident alert from the spool, once.
TEST(Delivery, IncidentAlertPendingAcrossARestartIsDeliveredOnce) {
  testing::TempDir dir;
  testing::Child burner({"/bin/sh", "-c", "while :; do :; done"});
  const int port = testing::unusedLoopbackPort();
  const std::string logDir = dir.file("log");
  auto config = [&](const std::string& processCPU) {
    return dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                      "}\n"
                                      "sampling: {interval_sec: 1, window_sec: 2}\n"
                                      "cooldown_sec: 3600\n"
                                      "collection: {total_timeout_sec: 3}\n"
                                      "thresholds:\n"
                                      "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                      "  process: {cpu_percent: " +
                                      processCPU +
                                      ", mem_percent: 101}\n"
                                      "notify:\n"
                                      "  enabled: true\n"
                                      "  dingtalk: {enabled: true, webhook: \"http://127.0.0.1:" +
                                      std::to_string(port) + "/robot/send\"}\n");
  };
  const std::string logPath = logDir + "/monitor.log";
  {
    testing::Child first({testing::daemonBinary(), "-config", config("10")}, dir.file("out1.txt"));
    ASSERT_TRUE(waitUntil([&] {
      return testing::readAll(logPath).find("dingtalk failed: ") != std::string::npos;
    })) << testing::readAll(logPath)
        << testing::readAll(dir.file("out1.txt"));
    ::kill(first.pid(), SIGTERM);  // the first retry is seconds away
    EXPECT_EQ(first.wait(), 0) << testing::readAll(dir.file("out1.txt"));
  }
  burner.stop();
  ASSERT_EQ(spooled(logDir), 1u) << testing::readAll(logPath);

  RobotReceiver rx(port);
  auto incidents = [&] {
    size_t n = 0;
    for (const auto& r : rx.requests()) n += r.body.find("\"title\":\"vesk 触发\"") != r.body.npos;
    return n;
  };
  testing::Child second({testing::daemonBinary(), "-config", config("101")}, dir.file("out2.txt"));
  ASSERT_TRUE(waitUntil([&] { return incidents() > 0; })) << testing::readAll(logPath);
  ASSERT_TRUE(waitUntil([&] { return spooled(logDir) == 0; }));
  std::this_thread::sleep_for(2s);  // time for a repeat, were there one
  ::kill(second.pid(), SIGTERM);
  EXPECT_EQ(second.wait(), 0) << testing::readAll(dir.file("out2.txt"));

  EXPECT_EQ(incidents(), 1u);
  std::string log = testing::readAll(logPath);
  EXPECT_NE(log.find("notify spool: 1 messages pending from before the start"), std::string::npos)
      << log;
  EXPECT_NE(rx.requests()[0].body.find("触发 process_cpu"), std::string::npos)
      << rx.requests()[0].body;
}

}  // namespace
}  // namespace vesk
