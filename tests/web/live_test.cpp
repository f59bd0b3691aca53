// The live data API over real stores, detector, collector, engine and scanner.

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "leak/detector.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "notifier/delivery_log.h"
#include "samples/stores.h"
#include "threat/scanner.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

using webtest::Running;

// Two services matched by command line; the tests below record under process names nginx and
// api-server and read the samples back under web and api.
std::shared_ptr<config::Config> withServices(const std::string& logDir) {
  auto cfg = webtest::makeConfig(logDir);
  cfg->Services = {{"web", "cmdline", "nginx", {}}, {"api", "cmdline", "api-server", {}}};
  return cfg;
}

TEST(LiveData, DisabledSubsystemsGiveFixedEmptyAnswers) {
  testing::TempDir log;
  Running r = webtest::start(webtest::makeConfig(log.path()));
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/metrics/live", R"({"services":{},"system":null})"},
      {"/api/leaks", "[]"},
      {"/api/metrics/system", "{}"},
      {"/api/metrics/history", "[]"},
      {"/api/metrics/alerts", "[]"},
      {"/api/threats", "[]"},
      {"/api/threats/db", "{}"},
      {"/api/notifications", R"({"queue_depth":0,"spooled":0,"entries":[]})"},
  };
  for (const auto& c : cases) {
    auto res = r.get(c.path);
    EXPECT_EQ(res.status, 200) << c.path;
    EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8") << c.path;
    EXPECT_EQ(res.body, c.body) << c.path;
  }
}

TEST(LiveData, SamplesAreTheNewest900InTimeOrderWithServicesByName) {
  testing::TempDir log;
  auto cfg = withServices(log.path());
  Subsystems subs;
  subs.stats = samples::NewStatsStore(cfg);
  subs.sysBuf = samples::NewSysBuffer();
  Running r = webtest::start(cfg, subs);

  // Configured services appear as keys with null before any sample, in name order: api before web.
  EXPECT_EQ(r.get("/api/metrics/live").body,
            R"({"services":{"api":null,"web":null},"system":null})");

  // 1000 system samples with TS 0 to 999; only the newest 900 are kept, so TS runs from 100 to
  // 999.
  for (int i = 0; i < 1000; i++) subs.sysBuf->Append(i, 10 + i % 7, 20.5);
  subs.stats->Record("api-server", "/usr/bin/api-server --port 80", 1.5, 2.25, 5);
  subs.stats->Record("nginx", "nginx: worker", 0.5, 1, 6);
  subs.stats->Record("bash", "bash", 99, 99, 7);  // matches no service: not stored

  auto j = nlohmann::json::parse(r.get("/api/metrics/live").body);
  ASSERT_EQ(j["system"].size(), 900u);
  EXPECT_EQ(j["system"][0]["TS"], 100);
  EXPECT_EQ(j["system"][899]["TS"], 999);
  // For TS 100, CPU is 10 + 100 % 7 = 12.
  EXPECT_EQ(j["system"][0].dump(), R"({"CPU":12,"Mem":20.5,"TS":100})");  // nlohmann sorts
  EXPECT_EQ(j["services"].dump(),
            R"({"api":[{"CPU":1.5,"Mem":2.25,"TS":5}],"web":[{"CPU":0.5,"Mem":1,"TS":6}]})");
  auto raw = r.get("/api/metrics/live").body;
  // The raw body keeps the server's own order: services first, and fields TS, CPU, Mem.
  EXPECT_EQ(raw.find(R"({"services":{"api":[{"TS":5,"CPU":1.5,"Mem":2.25}],"web":)"), 0u) << raw;
}

TEST(LiveData, ANumberJSONCannotCarryGivesA500WithTheEncoderError) {
  testing::TempDir log;
  auto cfg = withServices(log.path());
  Subsystems subs;
  subs.stats = samples::NewStatsStore(cfg);
  subs.sysBuf = samples::NewSysBuffer();
  Running r = webtest::start(cfg, subs);
  // One NaN anywhere turns the whole answer into a 500 whose body is the encoder's message.
  subs.sysBuf->Append(1, std::numeric_limits<double>::quiet_NaN(), 2);
  auto res = r.get("/api/metrics/live");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "json: unsupported value: NaN");

  subs.sysBuf = samples::NewSysBuffer();
  Subsystems inf;
  inf.stats = samples::NewStatsStore(cfg);
  // An infinite memory value in a service sample gives the same kind of 500, naming +Inf.
  inf.stats->Record("nginx", "nginx", 1, std::numeric_limits<double>::infinity(), 3);
  Running r2 = webtest::start(cfg, inf);
  EXPECT_EQ(r2.get("/api/metrics/live").body, "json: unsupported value: +Inf");
}

TEST(LiveData, LeakStatusesFromTheDetector) {
  testing::TempDir log;
  auto cfg = withServices(log.path());
  Subsystems subs;
  subs.leakDet = std::make_shared<leak::Detector>(cfg, nullptr);
  Running r = webtest::start(cfg, subs);
  EXPECT_EQ(r.get("/api/leaks").body, "[]");
  for (int i = 0; i < 5; i++) subs.leakDet->Observe("api-server", "api-server", 1, 2 + i, 60.0 * i);
  auto res = r.get("/api/leaks");
  // The body must equal the detector's own JSON, so the handler adds nothing of its own.
  EXPECT_EQ(res.body, leak::ToJSON(subs.leakDet->Statuses()));
  auto j = nlohmann::json::parse(res.body);
  ASSERT_EQ(j.size(), 1u);
  // The status is reported under the service name api, not the process name api-server.
  EXPECT_EQ(j[0]["service"], "api");
}

TEST(LiveData, MetricsBeforeAndAfterTheFirstCollection) {
  testing::TempDir log;
  auto cfg = webtest::makeConfig(log.path());
  cfg->Metrics.Alert.Debounce = 1;
  Subsystems subs;
  subs.metCol = std::make_shared<metrics::Collector>(10);
  subs.metEng = std::make_shared<metrics::Engine>(cfg->Metrics.Alert);
  Running r = webtest::start(cfg, subs);

  // Before any collection the snapshot and history are null, while alerts are an empty array.
  EXPECT_EQ(r.get("/api/metrics/system").body, "null");
  EXPECT_EQ(r.get("/api/metrics/history").body, "null");
  EXPECT_EQ(r.get("/api/metrics/alerts").body, "[]");

  subs.metCol->Collect();
  subs.metCol->Collect();
  auto snap = nlohmann::json::parse(r.get("/api/metrics/system").body);
  for (const char* key : {"cpu", "load", "context", "mem", "swap", "tcp", "procs", "fd", "oom"})
    EXPECT_TRUE(snap.contains(key)) << key;
  auto history = nlohmann::json::parse(r.get("/api/metrics/history").body);
  // Two Collect calls give two history entries.
  ASSERT_EQ(history.size(), 2u);
  // History runs oldest first.
  EXPECT_LE(history[0]["timestamp"].get<double>(), history[1]["timestamp"].get<double>());

  metrics::Snapshot oom;
  oom.Warming = true;  // only the OOM rule applies to a warming snapshot
  oom.OOM.KillDelta = 2;
  // Evaluated on the engine directly, without a collector run; the alerts endpoint reflects the
  // result.
  subs.metEng->Evaluate(oom, metrics::SystemClock::now());
  auto alerts = nlohmann::json::parse(r.get("/api/metrics/alerts").body);
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["key"], "oom");
  EXPECT_EQ(alerts[0]["severity"], "critical");
}

TEST(LiveData, ThreatFindingsAndSignatureCounts) {
  testing::TempDir log;
  log.write("proc/4321/comm", "xmrig\n");
  // cmdline holds NUL-separated arguments, so the string is built with its length of 37; the last
  // argument carries markup to check escaping.
  log.write("proc/4321/cmdline", std::string("xmrig\0--url\0<script>alert(1)</script>", 37));
  log.write("proc/net/tcp", "");
  // The scan folder exists but holds no real files.
  log.write("scan/.keep", "");
  config::Threat tc;
  tc.Enabled = true;
  tc.ScanDirs = {log.path() + "/scan"};
  threat::SystemPaths paths;
  paths.procRoot = log.path() + "/proc";
  // These point at paths that do not exist, leaving the fake proc tree as the only source of
  // findings.
  paths.ldPreload = log.path() + "/none";
  paths.crontab = log.path() + "/none";
  paths.cronDirs = {};
  Subsystems subs;
  subs.threat = threat::NewScanner(tc, paths);
  Running r = webtest::start(webtest::makeConfig(log.path()), subs);

  EXPECT_EQ(r.get("/api/threats").body, "null");  // no scan yet
  // Before any scan the signature database answers with zero counts.
  EXPECT_EQ(r.get("/api/threats/db").body, R"({"md5":0,"sha256":0,"patterns":0,"files":0})");

  // The time passed to Scan is the time stamped on each finding.
  subs.threat->Scan(1714557300);
  auto res = r.get("/api/threats");
  auto j = nlohmann::json::parse(res.body);
  ASSERT_FALSE(j.empty()) << res.body;
  EXPECT_EQ(j[0]["pid"], 4321);
  EXPECT_EQ(j[0]["time"], 1714557300);
  // Markup travels as escaped JSON text.
  EXPECT_NE(res.body.find(R"(\u003cscript\u003e)"), std::string::npos) << res.body;
}

// The console names the key of a switched-off subsystem only when the status says
// it is off: every flag follows what the daemon runs, not a fixed answer.
TEST(LiveData, StatusTellsWhichSubsystemsRun) {
  testing::TempDir log;
  Running off = webtest::start(webtest::makeConfig(log.path()));
  // With nothing configured every flag is false and services counts 0.
  EXPECT_EQ(off.get("/api/status").body,
            R"({"subsystems":{"metrics":false,"metric_alerts":false,"leak":false,"threat":false,)"
            R"("report":false,"notify":false},"services":0})");

  // Notify and metric alerts follow the config, metrics and leak follow the objects passed, and
  // threat and report stay false without theirs; services counts the two configured entries.
  auto cfg = withServices(log.path());
  cfg->Notify.Enabled = true;
  cfg->Metrics.Alert.Enabled = true;
  Subsystems subs;
  subs.metCol = std::make_shared<metrics::Collector>(10);
  subs.metEng = std::make_shared<metrics::Engine>(cfg->Metrics.Alert);
  subs.leakDet = std::make_shared<leak::Detector>(cfg, nullptr);
  Running on = webtest::start(cfg, subs);
  auto res = on.get("/api/status");
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body,
            R"({"subsystems":{"metrics":true,"metric_alerts":true,"leak":true,"threat":false,)"
            R"("report":false,"notify":true},"services":2})");

  // Metrics on with their alerts off.
  auto quietCfg = std::make_shared<config::Config>(*cfg);
  quietCfg->Metrics.Alert.Enabled = false;
  Running quiet = webtest::start(quietCfg, subs);
  auto j = nlohmann::json::parse(quiet.get("/api/status").body);
  EXPECT_EQ(j["subsystems"]["metrics"], true);
  EXPECT_EQ(j["subsystems"]["metric_alerts"], false);
}

TEST(LiveData, NotificationsAreTheDeliveryLogNewestFirst) {
  testing::TempDir log;
  auto deliveries = std::make_shared<notifier::DeliveryLog>();
  Subsystems subs;
  subs.deliveries = deliveries;
  Running r = webtest::start(webtest::makeConfig(log.path()), subs);
  // Two attempts for id 17, retrying then delivered; the first reason carries markup and a token
  // to check escaping and masking.
  deliveries->Record({1714557300, 17, "incident", "dingtalk", notifier::DeliveryState::Retrying, 1,
                      "vesk 触发", "HTTP 502: <b>down</b> access_token=t0ken"});
  deliveries->Record({1714557305, 17, "incident", "dingtalk", notifier::DeliveryState::Delivered, 2,
                      "vesk 触发", ""});
  deliveries->SetDepth(3, 1);
  auto res = r.get("/api/notifications");
  EXPECT_EQ(res.status, 200);
  auto j = nlohmann::json::parse(res.body);
  EXPECT_EQ(j["queue_depth"], 3);
  EXPECT_EQ(j["spooled"], 1);
  ASSERT_EQ(j["entries"].size(), 2u);
  // Newest first: the later delivered entry leads.
  EXPECT_EQ(j["entries"][0]["state"], "delivered");
  EXPECT_EQ(j["entries"][1]["state"], "retrying");
  // The numeric id 17 is sent as a string.
  EXPECT_EQ(j["entries"][1]["id"], "17");
  // The value after access_token= is masked; the markup stays in the text but is escaped in the
  // JSON.
  EXPECT_EQ(j["entries"][1]["reason"], "HTTP 502: <b>down</b> access_token=***");
  EXPECT_EQ(res.body.find("t0ken"), std::string::npos);
  EXPECT_NE(res.body.find(R"(\u003cb\u003e)"), std::string::npos) << res.body;
}

}  // namespace
}  // namespace vesk::web
