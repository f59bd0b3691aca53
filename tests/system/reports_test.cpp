// The built vesk with reports and series enabled, in front of a real nginx: a report
// made on request through the console counts the traffic sent, and the CSV series
// gets rows for the machine and the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "command/runner.h"
#include "support/daemon_binary.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

int freePort() {
  // python3 binds a loopback socket to port 0 so the kernel picks an unused port, and prints that
  // number; the socket closes when python exits.
  auto r = command::runCore(command::seconds(10), "/usr/bin/python3",
                            {"-c",
                             "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); "
                             "print(s.getsockname()[1])"});
  // Empty or non-numeric output turns into 0 here.
  return std::atoi(r.output.c_str());
}

bool waitFor(const std::function<bool()>& cond, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

TEST(Reports, ManualReportAndSeriesAgreeWithNginxTraffic) {
  testing::TempDir dir;
  std::string err;
  ASSERT_TRUE(base::mkdirAll(dir.file("nginx")).ok());
  auto nginx = testing::NginxServer::Start(dir.file("nginx"), &err);
  // A machine without nginx skips the test instead of failing it.
  if (!nginx) GTEST_SKIP() << "nginx unavailable: " << err;
  int web = freePort();
  std::string logDir = dir.file("log");
  std::string cfg = dir.write(
      "vesk.yaml", "paths: {log_dir: " + logDir +
                       "}\n"
                       "thresholds:\n  system: {cpu_percent: 101, mem_percent: 101}\n"
                       "  process: {cpu_percent: 101, mem_percent: 101}\n"
                       "services:\n  - name: edge\n    match: comm\n    pattern: nginx\n"
                       "    access_logs: [{path: " +
                       nginx->accessLog() +
                       ", format: nginx}]\n"
                       "report: {enabled: true}\nseries: {enabled: true, interval_sec: 2}\n"
                       "web: {enabled: true, addr: \"127.0.0.1:" +
                       std::to_string(web) +
                       "\", auth: {enabled: true, username: admin, password: s3cret}}\n");
  pid_t pid = fork();
  if (pid == 0) {
    std::string out = dir.file("vesk.out");
    // stdout truncates vesk.out and stderr appends to it, so both streams end up in the one file
    // shown on failure.
    freopen(out.c_str(), "w", stdout);
    freopen(out.c_str(), "a", stderr);
    execl(testing::daemonBinary().c_str(), "vesk", "-config", cfg.c_str(),
          static_cast<char*>(nullptr));
    // Reached only if exec fails; _exit keeps the child from running the test's own exit handlers.
    _exit(127);
  }
  // The reporter's first drain consumes what is already in the log.
  ASSERT_TRUE(waitFor(
      [&] {
        return testing::readAll(logDir + "/monitor.log").find("vesk started") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << testing::readAll(dir.file("vesk.out"));
  // The pause lets that first drain pass before the requests below are sent.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  int sent = 0;
  for (int i = 0; i < 9; ++i) sent += nginx->Get("/api/item/" + std::to_string(1000 + i)) == 200;
  // Each request adds 1 only when nginx answers with the expected status, so 9 item hits, one 404
  // and one 500 make 11, the total the report must show.
  sent += nginx->Get("/missing") == 404;
  sent += nginx->Get("/boom") == 500;
  ASSERT_EQ(sent, 11);

  // -X POST with -d "" sends an empty body, --noproxy "*" keeps any proxy from the environment off
  // the loopback call, and -u carries the credentials configured above.
  auto post = command::runCore(command::seconds(30), "curl",
                               {"-s", "--noproxy", "*", "-u", "admin:s3cret", "-X", "POST", "-d",
                                "", "http://127.0.0.1:" + std::to_string(web) + "/api/report/now"});
  auto answer = json::parse(post.output);
  ASSERT_TRUE(answer && answer->is_object()) << post.output;
  // The answer's "path" names the report file that was written.
  std::string path = json::getString(*answer, "path");
  ASSERT_FALSE(path.empty()) << post.output;
  std::string report = testing::readAll(path);
  EXPECT_NE(report.find("edge"), std::string::npos) << report;
  EXPECT_NE(report.find("- 总请求数: 11"), std::string::npos) << report;
  // The nine distinct item ids are expected to appear as the one route /api/item/:id.
  EXPECT_NE(report.find("/api/item/:id"), std::string::npos) << report;

  // The series file is named after today's date.
  std::string csv = logDir + "/series/" + base::dateText(std::time(nullptr)) + ".csv";
  // A row carrying the service name edge shows that a series tick has covered the service; ticks
  // come every 2 s.
  ASSERT_TRUE(waitFor([&] { return testing::readAll(csv).find(",edge,") != std::string::npos; },
                      std::chrono::seconds(30)))
      << testing::readAll(csv);
  std::string rows = testing::readAll(csv);
  // The header row must open the file.
  EXPECT_EQ(rows.rfind("timestamp,datetime,host,service,", 0), 0u) << rows;

  kill(pid, SIGTERM);
  int st = 0;
  waitpid(pid, &st, 0);
  // After SIGTERM the daemon must end on its own with status 0.
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace vesk
