// Runs the built vesk with threat scanning and notification on, against a local
// webhook receiver: a planted miner is announced once and logged at every scan.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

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

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(ThreatAlerts, PlantedMinerIsAnnouncedOnceAndLoggedAtEveryScan) {
  testing::TempDir dir;
  testing::TmpTree scan("vesk-sys-threat-");
  std::string planted = scan.write("xmrig", "not really a miner\n");
  testing::WebhookSink hook;
  std::string logDir = dir.file("log");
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
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);

  const std::string logLine = "  [W]  threat [high] xmrig score=5 path=" + planted +
                              " reasons=文件名命中挖矿/木马特征: xmrig\n";
  std::string log;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (occurrences(log, logLine) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    log = testing::readAll(logDir + "/monitor.log");
  }
  ASSERT_GE(occurrences(log, logLine), 2u) << log << testing::readAll(out);
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);

  log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(log.find("  [I]  threat scanner started, interval=2s\n"), std::string::npos) << log;
  // Other findings of this machine may come and go between scans; the planted file
  // is in exactly one post.
  size_t posts = 0;
  for (const auto& r : hook.requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/threat-hook");
    auto body = json::parse(r.body);
    ASSERT_TRUE(body && body->is_object()) << r.body;
    EXPECT_EQ(r.body.rfind("{\"host\":" + json::quote(base::hostName()) + ",\"threats\":[", 0), 0u)
        << r.body;
    for (const auto& f : (*body)["threats"]) {
      if (f.value("path", "") != planted) continue;
      ++posts;
      EXPECT_EQ(f["type"], "file");
      EXPECT_EQ(f["name"], "xmrig");
      EXPECT_EQ(f["score"], 5);
      EXPECT_EQ(f["severity"], "high");
      EXPECT_FALSE(f.contains("pid"));
    }
  }
  EXPECT_EQ(posts, 1u);
  EXPECT_EQ(log.find("threat webhook failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk
