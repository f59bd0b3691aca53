// A real Alertmanager (Debian's prometheus-alertmanager) on loopback: the built
// daemon's incident shows up in its API with our labels, and a metric alert from
// the metrics loop fires and resolves there, seen by the webhook Alertmanager
// routes to.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/host.h"
#include "base/json.h"
#include "config/config.h"
#include "loops/metrics_loop.h"
#include "metrics/proc_root.h"
#include "notifier/dispatcher.h"
#include "support/daemon_binary.h"
#include "support/ports.h"
#include "support/proc_fixtures.h"
#include "support/robot_receiver.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Checks cond every 200 ms until the deadline, then once more, so a condition met right at the end
// still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::seconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// Only the first 19 characters (date and seconds) are parsed, dropping fractions and zone, and
// read as UTC by timegm. Unparsable input gives 0.
int64_t parseRFC3339(const std::string& t) {
  std::tm tm{};
  if (::strptime(t.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

// One Alertmanager with clustering off, routing every alert at once to a webhook
// receiver of the test (resolved ones too).
class Alertmanager {
 public:
  Alertmanager() {
    // When the binary is not on PATH, child_ stays null and ready_ false, so why() reports it as
    // not installed.
    if (testing::runToEnd({"sh", "-c", "command -v prometheus-alertmanager"}).status != 0) return;
    port_ = testing::unusedLoopbackPort();
    // One-second group_wait and group_interval make notifications reach the sink quickly;
    // send_resolved lets the resolve test see "resolved" posts.
    std::string cfg = dir_.write("am.yml", R"(route:
  receiver: sink
  group_by: [alertname, instance, kind, target]
  group_wait: 1s
  group_interval: 1s
  repeat_interval: 1h
receivers:
  - name: sink
    webhook_configs:
      - url: )" + sink_.url("/am-hook") + R"(
        send_resolved: true
)");
    // An empty --cluster.listen-address turns clustering off, so the instance needs no peers.
    child_ = std::make_unique<testing::Child>(
        std::vector<std::string>{"prometheus-alertmanager", "--config.file=" + cfg,
                                 "--storage.path=" + dir_.file("data"),
                                 "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                 "--cluster.listen-address="},
        dir_.file("am.log"));
    // curl -sf fails on HTTP errors too, so readiness needs /-/ready to answer successfully within
    // 30 s.
    ready_ = eventually([&] { return get("/-/ready").status == 0; }, 30s);
  }
  bool ready() const { return ready_; }
  std::string why() const {
    return child_ ? "alertmanager did not start: " + testing::readAll(dir_.file("am.log"))
                  : "prometheus-alertmanager is not installed";
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  testing::RunOutcome get(const std::string& path) const {
    // --noproxy "*" keeps proxy settings off these loopback calls, and -g stops curl from globbing
    // brackets and braces in the path.
    return testing::runToEnd(
        {"curl", "-sf", "--noproxy", "*", "--max-time", "5", "-g", url() + path});
  }
  // The active alerts named `name`, as Alertmanager lists them.
  json alerts(const std::string& name) const {
    // The filter is alertname="name" percent-encoded; name itself is inserted unencoded.
    auto r = get("/api/v2/alerts?filter=alertname%3D%22" + name + "%22");
    // Parsing without exceptions yields a discarded value on bad output, which falls back to an
    // empty array.
    auto j = json::parse(r.output, nullptr, false);
    return r.status == 0 && j.is_array() ? j : json::array();
  }
  // The notifications Alertmanager sent to the test's webhook.
  std::vector<json> notifications() const {
    std::vector<json> out;
    for (const auto& r : sink_.requests()) out.push_back(json::parse(r.body, nullptr, false));
    return out;
  }

 private:
  testing::TempDir dir_;
  testing::RobotReceiver sink_;
  int port_ = 0;
  std::unique_ptr<testing::Child> child_;
  bool ready_ = false;
};

// The macro declares am in the test's own scope so the body can use it after the skip check.
#define START_ALERTMANAGER_OR_SKIP(am) \
  Alertmanager am;                     \
  if (!am.ready()) GTEST_SKIP() << am.why();

TEST(Alertmanager, ListsTheDaemonsIncidentWithItsLabels) {
  START_ALERTMANAGER_OR_SKIP(am);
  testing::TempDir dir;
  std::string logDir = dir.file("log");
  // Nothing listens on this port, so the first Alertmanager URL is refused and the incident must
  // still reach the second.
  std::string dead = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  // Any CPU use at all is an incident; the first member of the "cluster" is down.
  std::string cfg =
      dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                 "}\n"
                                 "sampling: {interval_sec: 1, window_sec: 2}\n"
                                 "thresholds:\n"
                                 "  system: {cpu_percent: 0.001, mem_percent: 101}\n"
                                 "  process: {cpu_percent: 101, mem_percent: 101}\n"
                                 "cooldown_sec: 900\n"
                                 "collection: {total_timeout_sec: 3, max_suspect_pids: 1, "
                                 "py_spy_record_duration: 1, perf_record_duration: 1, "
                                 "pprof_profile_seconds: 1}\n"
                                 "web: {public_url: 'https://vesk.web-1.example/'}\n"
                                 "notify:\n"
                                 "  enabled: true\n"
                                 "  alertmanager: {enabled: true, url: [" +
                                 dead + ", " + am.url() + "]}\n");
  std::string out = dir.file("out.txt");
  testing::Child daemon({testing::daemonBinary(), "-config", cfg}, out);

  // The daemon's own output is printed if the incident never appears.
  ASSERT_TRUE(eventually([&] { return !am.alerts("VeskIncident").empty(); }, 90s))
      << testing::readAll(out);
  json a = am.alerts("VeskIncident")[0];
  EXPECT_EQ(a["labels"]["instance"], base::hostName());
  EXPECT_EQ(a["labels"]["kind"], "system_cpu");
  EXPECT_EQ(a["labels"]["severity"], "critical");
  std::string incident = a["annotations"].value("incident", "");
  ASSERT_FALSE(incident.empty()) << a.dump();
  bool onDisk = false;
  // The incident annotation must name a directory somewhere under logDir.
  for (const auto& e : std::filesystem::recursive_directory_iterator(logDir))
    onDisk = onDisk || (e.is_directory() && e.path().filename() == incident);
  EXPECT_TRUE(onDisk) << incident;
  EXPECT_NE(a["annotations"].value("summary", "").find("system_cpu"), std::string::npos);
  EXPECT_EQ(a["generatorURL"], "https://vesk.web-1.example/#incidents/" + incident);
  // Active for the cooldown from the trigger.
  EXPECT_EQ(parseRFC3339(a["endsAt"]) - parseRFC3339(a["startsAt"]), 900) << a.dump();
  EXPECT_EQ(a["status"]["state"], "active");
  // Alertmanager routed it on.
  ASSERT_TRUE(eventually([&] { return !am.notifications().empty(); }, 30s));
  EXPECT_EQ(am.notifications()[0]["alerts"][0]["labels"]["alertname"], "VeskIncident");
}

TEST(Alertmanager, AMetricAlertFiresAndResolves) {
  START_ALERTMANAGER_OR_SKIP(am);
  metrics::testing::ProcRoot root;
  root.load("t0");
  // The root file system: 5 % free, below the 10 % floor.
  root.fs->set("/", procfs::FsStats{4096, 1000000, 50000, 50000, 65536, 16384});
  auto parsed =
      config::Parse("notify: {enabled: true, alertmanager: {enabled: true, url: " + am.url() +
                    "}}\n"
                    "metrics:\n"
                    "  enabled: true\n"
                    "  alert: {enabled: true, debounce: 1, disk_free_min_pct: 10}\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  config::Config cfg = parsed.value();
  notifier::Dispatcher dispatcher(notifier::channelsFromConfig(cfg));
  metrics::Collector collector(10, root.options());
  metrics::Engine engine(cfg.Metrics.Alert);
  auto stop = std::make_shared<base::StopSignal>();
  loops::MetricsLoop loop = loops::startMetricsLoopWith(stop, cfg, collector, engine,
                                                        dispatcher.sender(), {200ms, nullptr});

  auto diskFree = [&] {
    json found;
    // The last alert with kind disk_free wins; found stays null when there is none, so is_null
    // tests absence.
    for (const auto& a : am.alerts("VeskMetricAlert"))
      if (a["labels"].value("kind", "") == "disk_free") found = a;
    return found;
  };
  auto notified = [&](const std::string& status) {
    // Matches a notification with the given group status whose first alert has kind disk_free.
    for (const auto& n : am.notifications())
      if (n.value("status", "") == status &&
          n["alerts"][0]["labels"].value("kind", "") == "disk_free")
        return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return !diskFree().is_null(); }, 30s));
  json a = diskFree();
  EXPECT_EQ(a["labels"]["target"], "/");
  EXPECT_EQ(a["labels"]["severity"], "warning");
  EXPECT_EQ(a["labels"]["instance"], base::hostName());
  EXPECT_EQ(a.value("generatorURL", ""), "");  // no web.public_url
  EXPECT_TRUE(eventually([&] { return notified("firing"); }, 30s));

  // Space freed: the next evaluation clears it, and Alertmanager resolves it.
  root.fs->set("/", procfs::FsStats{4096, 1000000, 500000, 500000, 65536, 16384});
  EXPECT_TRUE(eventually([&] { return diskFree().is_null(); }, 30s)) << diskFree().dump();
  EXPECT_TRUE(eventually([&] { return notified("resolved"); }, 30s));

  // The loop is stopped and waited for before draining, so nothing new is queued behind the drain.
  stop->Stop();
  loop.Wait();
  EXPECT_TRUE(dispatcher.Drain(10s));
}

}  // namespace
}  // namespace vesk
