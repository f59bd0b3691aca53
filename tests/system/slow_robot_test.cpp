// Runs the built vesk with a chat robot that answers only after several seconds and a
// real process whose memory grows steadily until it is reported as a leak. While the
// notice is being posted, sampling and the console carry on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/json.h"
#include "support/daemon_binary.h"
#include "support/ports.h"
#include "support/proc_fixtures.h"
#include "support/robot_receiver.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

struct Answer {
  int status = 0;  // 0: no answer within the limit
  std::string body;
  std::chrono::milliseconds took{0};
};

// One HTTP/1.0 GET to 127.0.0.1:port, waiting at most `limit` for the whole answer.
Answer get(int port, const std::string& path, std::chrono::milliseconds limit = 15s) {
  Answer out;
  Steady::time_point start = Steady::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req =
        "GET " + path +
        " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[8192];
      while (true) {
        auto left = limit - (Steady::now() - start);
        pollfd p{fd, POLLIN, 0};
        int ms =
            static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (ms <= 0 || ::poll(&p, 1, ms) <= 0) {
          raw.clear();
          break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        raw.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  size_t headEnd = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) == 0 && headEnd != std::string::npos) {
    out.status = std::atoi(raw.c_str() + 9);
    out.body = raw.substr(headEnd + 4);
  }
  return out;
}

bool eventually(const std::function<bool()>& cond, std::chrono::seconds within) {
  auto end = Steady::now() + within;
  while (Steady::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

TEST(SlowRobot, LeakNoticeToASlowRobotStallsNeitherSamplingNorTheConsole) {
  constexpr auto kRobotDelay = 8s;
  testing::TempDir dir;
  testing::RobotReceiver robot;
  robot.answerDefault(testing::RobotReceiver::Reply::Slow(kRobotDelay));
  int web = testing::unusedLoopbackPort();
  std::string logDir = dir.file("log");
  std::string tag = "vesk-grower-" + std::to_string(::getpid());
  // Only a growing memory share can turn into a leak here: incident thresholds and
  // the CPU slope are out of reach.
  std::string cfg = dir.write(
      "vesk.yaml",
      "paths: {log_dir: " + logDir +
          "}\n"
          "thresholds:\n"
          "  system: {cpu_percent: 101, mem_percent: 101}\n"
          "  process: {cpu_percent: 101, mem_percent: 101}\n"
          "services:\n"
          "  - {name: grower, match: cmdline, pattern: " +
          tag +
          "}\n"
          "leak: {enabled: true, window_min: 1, min_samples: 5, mem_slope_pct_per_min: 0.01,\n"
          "       cpu_slope_pct_per_min: 1000, min_r2: 0.8, notify: true}\n"
          "notify:\n"
          "  enabled: true\n"
          "  wecom: {enabled: true, webhook: \"" +
          robot.url("/wecom") +
          "\"}\n"
          "web: {enabled: true, addr: \"127.0.0.1:" +
          std::to_string(web) + "\", auth: {enabled: true, username: admin, password: s3cret}}\n");

  // 4 MiB more resident memory every quarter second (written, so it is resident), up
  // to 640 MiB, then it holds still.
  testing::Child grower({"/usr/bin/python3", "-c",
                         "import sys, time\n"
                         "held = []\n"
                         "while True:\n"
                         "    if len(held) < 160: held.append(b'x' * (4 << 20))\n"
                         "    time.sleep(0.25)\n",
                         tag});
  std::string out = dir.file("vesk.out");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);
  ASSERT_TRUE(eventually([&] { return get(web, "/api/leaks", 2s).status == 200; }, 30s))
      << testing::readAll(out);

  // The notice reaches the robot, which now holds the post for kRobotDelay.
  ASSERT_TRUE(robot.waitFor(1, 90s)) << testing::readAll(logDir + "/monitor.log");
  Steady::time_point posted = Steady::now();
  std::chrono::milliseconds slowestLeaks{0}, slowestMetrics{0};
  int answered = 0;
  while (Steady::now() - posted < kRobotDelay - 2s) {
    Answer leaks = get(web, "/api/leaks");
    Answer metrics = get(web, "/metrics");
    EXPECT_EQ(leaks.status, 200);
    EXPECT_EQ(metrics.status, 200);
    answered += leaks.status == 200 && metrics.status == 200;
    slowestLeaks = std::max(slowestLeaks, leaks.took);
    slowestMetrics = std::max(slowestMetrics, metrics.took);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_GE(answered, 5);
  EXPECT_LT(slowestLeaks, 1500ms);
  EXPECT_LT(slowestMetrics, 1500ms);
  // The post is still open: everything above happened while it waited.
  EXPECT_EQ(robot.requests().size(), 1u);

  // The per-second system samples run on through the post.
  Answer live = get(web, "/api/metrics/live");
  ASSERT_EQ(live.status, 200) << live.body;
  auto j = json::parse(live.body);
  ASSERT_TRUE(j && (*j)["system"].is_array()) << live.body;
  const auto& system = (*j)["system"];
  ASSERT_GE(system.size(), 2u) << live.body;
  // Also the gap that has not closed yet: the newest sample is recent.
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(now - system[system.size() - 1]["TS"].get<double>(), 2.0) << live.body;
  double widest = 0;
  for (size_t i = 1; i < system.size(); i++)
    widest = std::max(widest, system[i]["TS"].get<double>() - system[i - 1]["TS"].get<double>());
  EXPECT_LE(widest, 2.0) << live.body;

  auto leaks = json::parse(get(web, "/api/leaks").body);
  ASSERT_TRUE(leaks && leaks->is_array() && !leaks->empty());
  EXPECT_EQ((*leaks)[0]["service"], "grower");
  EXPECT_EQ((*leaks)[0]["mem"]["leaking"], true);
  auto notice = json::parse(robot.requests()[0].body);
  ASSERT_TRUE(notice);
  std::string text = (*notice)["markdown"]["content"];
  EXPECT_NE(text.find("## [vesk] 疑似泄漏\n- 服务: `grower`\n- 指标: 内存"), std::string::npos)
      << text;

  // A stop right away still lets the post that is under way finish.
  ::kill(daemon.pid(), SIGTERM);
  EXPECT_EQ(daemon.wait(), 0) << testing::readAll(out);
  std::string log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(log.find("LEAK suspected: service=grower metric=内存"), std::string::npos) << log;
  EXPECT_EQ(log.find("wecom failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("deliveries not attempted"), std::string::npos) << log;
}

}  // namespace
}  // namespace vesk
