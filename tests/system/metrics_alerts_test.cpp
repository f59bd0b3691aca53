// Runs the built vesk with system metrics and alerting on, against a local webhook
// receiver.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "base/host.h"
#include "base/json.h"
#include "support/daemon_binary.h"
#include "support/proc_fixtures.h"
#include "support/robot_receiver.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

TEST(MetricsAlerts, OneWebhookPostAfterTheDebounceAndNoneWithinTheCooldown) {
  testing::TempDir dir;
  testing::RobotReceiver hook;
  std::string logDir = dir.file("log");
  // CPU idle is always below 101 %, so the rule breaches at every evaluated snapshot
  // on any machine; the incident thresholds and the other rules are out of reach, so
  // that a busy CI host (parallel tests load the cores) adds no posts of its own.
  std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                               "}\n"
                                               "thresholds:\n"
                                               "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                               "  process: {cpu_percent: 101, mem_percent: 101}\n"
                                               "metrics:\n"
                                               "  enabled: true\n"
                                               "  interval_sec: 1\n"
                                               "  alert:\n"
                                               "    enabled: true\n"
                                               "    debounce: 2\n"
                                               "    cooldown_sec: 3600\n"
                                               "    cpu_idle_min: 101\n"
                                               "    cpu_iowait_max: 101\n"
                                               "    load_per_core: 100000\n"
                                               "    core_busy_max: 101\n"
                                               "    mem_available_min_pct: 0.000001\n"
                                               "    swap_used_max_pct: 101\n"
                                               "    disk_free_min_pct: 0.000001\n"
                                               "    inode_free_min_pct: 0.000001\n"
                                               "    disk_await_warn_ms: 1e12\n"
                                               "    disk_await_crit_ms: 1e12\n"
                                               "    disk_util_max_pct: 101\n"
                                               "    zombie_max: 1000000\n"
                                               "    fd_usage_max_pct: 101\n"
                                               "    webhook: " +
                                               hook.url("/metric-hook") + "\n");
  std::string out = dir.file("out.txt");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);

  // Priming at start, then ticks at 1 s and 2 s: the second evaluation fires.
  ASSERT_TRUE(hook.waitFor(1, std::chrono::seconds(30))) << testing::readAll(out);
  // Three more evaluations inside the cooldown add nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto requests = hook.requests();
  auto announcesCpuIdle = [](const testing::RobotReceiver::Request& r) {
    return r.body.find("\"key\":\"cpu_idle\"") != std::string::npos;
  };
  ASSERT_GE(requests.size(), 1u);
  EXPECT_TRUE(announcesCpuIdle(requests[0])) << requests[0].body;
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), announcesCpuIdle), 1)
      << requests.back().body;
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/metric-hook");
  EXPECT_EQ(requests[0].headers["content-type"], "application/json");
  auto body = json::parse(requests[0].body);
  ASSERT_TRUE(body) << requests[0].body;
  ASSERT_TRUE(body->is_object());
  EXPECT_EQ(body->begin().key(), "alerts");  // nlohmann sorts; the raw text keeps the order
  EXPECT_EQ(requests[0].body.rfind("{\"alerts\":[", 0), 0u) << requests[0].body;
  EXPECT_EQ((*body)["host"], base::hostName());
  bool cpuIdle = false;
  for (const auto& a : (*body)["alerts"]) {
    if (a["key"] != "cpu_idle") continue;
    cpuIdle = true;
    EXPECT_EQ(a["rule"], "cpu_idle");
    EXPECT_EQ(a["severity"], "warning");
    EXPECT_EQ(a["threshold"], 101);
    EXPECT_EQ(a["active"], true);
    std::string msg = a["message"];
    EXPECT_EQ(msg.rfind("CPU idle ", 0), 0u) << msg;
    double t = a["time"];
    EXPECT_EQ(t, static_cast<double>(static_cast<int64_t>(t)));  // whole seconds
  }
  EXPECT_TRUE(cpuIdle) << requests[0].body;

  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);
  std::string log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(log.find("  [I]  metrics collector started, interval=1s\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  [W]  metric alert [warning] CPU idle "), std::string::npos) << log;
  EXPECT_EQ(log.find("metric webhook failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk
