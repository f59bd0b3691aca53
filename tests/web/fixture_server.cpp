// A console server over the real subsystems, fed from fixture files instead of
// the live host, for the browser tests and the benchmark scripts.
//
//   vesk_web_fixture_server <config.yaml> [seed.json]
//
// The configuration is loaded as the daemon loads it and decides which
// subsystems exist. The seed (all keys optional):
//   "system":  [[ts, cpu, mem], ...]                  system samples
//   "procs":   [[comm, cmdline, cpu, mem, ts], ...]   process samples (stores and leak detector)
//   "metrics": {"proc_root": dir, "statfs": {mount: [bsize, blocks, bfree, bavail, files, ffree]},
//               "collections": n, "start_ts": t, "evaluate": bool}
//   "threat":  {"proc_root": dir, "ld_preload": path, "crontab": path, "cron_dirs": [...],
//               "scan_ts": t}                          scanned once when given
// Prints "LISTENING <port>" once the server accepts connections and runs until
// its standard input closes or it gets SIGTERM/SIGINT.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "leak/detector.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "notifier/delivery_log.h"
#include "reporter/reporter.h"
#include "samples/stores.h"
#include "threat/scanner.h"
#include "web/server.h"

using namespace vesk;

namespace {

nlohmann::json readSeed(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <config.yaml> [seed.json]\n", argv[0]);
    return 2;
  }
  auto loaded = config::Load(argv[1]);
  if (!loaded) {
    std::fprintf(stderr, "load config failed: %s\n", loaded.error().c_str());
    return 1;
  }
  auto cfg = std::make_shared<const config::Config>(std::move(loaded).value());
  nlohmann::json seed = nlohmann::json::object();
  try {
    if (argc > 2) seed = readSeed(argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bad seed: %s\n", e.what());
    return 1;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  web::Subsystems subs;
  subs.stats = samples::NewStatsStore(cfg);
  subs.sysBuf = samples::NewSysBuffer();
  if (cfg->Leak.Enabled) subs.leakDet = std::make_shared<leak::Detector>(cfg, nullptr);
  if (cfg->Report.Enabled) subs.rep = reporter::NewReporter(cfg, subs.stats, subs.sysBuf, nullptr);

  // "notifications": [[time, id, source, channel, state, attempt, title, reason], ...]
  // oldest first; "notification_depth": [queue depth, spooled].
  auto deliveries = std::make_shared<notifier::DeliveryLog>();
  subs.deliveries = deliveries;
  for (const auto& n : seed.value("notifications", nlohmann::json::array())) {
    const std::string state = n.at(4).get<std::string>();
    notifier::DeliveryState st = notifier::DeliveryState::Delivered;
    for (auto s : {notifier::DeliveryState::Retrying, notifier::DeliveryState::GivenUp,
                   notifier::DeliveryState::Dropped})
      if (state == notifier::deliveryStateName(s)) st = s;
    deliveries->Record({n.at(0).get<int64_t>(), n.at(1).get<uint64_t>(), n.at(2).get<std::string>(),
                        n.at(3).get<std::string>(), st, n.at(5).get<int>(),
                        n.at(6).get<std::string>(), n.at(7).get<std::string>()});
  }
  if (auto d = seed.value("notification_depth", nlohmann::json::array()); d.size() == 2)
    deliveries->SetDepth(d.at(0).get<size_t>(), d.at(1).get<size_t>());

  for (const auto& s : seed.value("system", nlohmann::json::array()))
    subs.sysBuf->Append(s.at(0).get<double>(), s.at(1).get<double>(), s.at(2).get<double>());
  for (const auto& p : seed.value("procs", nlohmann::json::array())) {
    auto comm = p.at(0).get<std::string>(), cmd = p.at(1).get<std::string>();
    double cpu = p.at(2).get<double>(), mem = p.at(3).get<double>(), ts = p.at(4).get<double>();
    subs.stats->Record(comm, cmd, cpu, mem, ts);
    if (subs.leakDet) subs.leakDet->Observe(comm, cmd, cpu, mem, ts);
  }

  if (cfg->Metrics.Enabled) {
    auto m = seed.value("metrics", nlohmann::json::object());
    metrics::CollectorOptions opts;
    opts.procRoot = m.value("proc_root", std::string("/proc"));
    if (m.contains("statfs")) {
      auto table = m["statfs"];
      opts.statfs = [table](const std::string& mount) -> std::optional<procfs::FsStats> {
        if (!table.contains(mount)) return std::nullopt;
        const auto& v = table[mount];
        return procfs::FsStats{v.at(0), v.at(1), v.at(2), v.at(3), v.at(4), v.at(5)};
      };
    }
    auto ts = std::make_shared<double>(m.value("start_ts", 1714557300.0));
    opts.clockNanos = [ts] { return int64_t(*ts * 1e9); };
    subs.metCol = std::make_shared<metrics::Collector>(cfg->Metrics.HistorySize, opts);
    subs.metEng = std::make_shared<metrics::Engine>(cfg->Metrics.Alert);
    int n = m.value("collections", 0);
    for (int i = 0; i < n; i++) {
      auto snap = subs.metCol->Collect();
      if (m.value("evaluate", false))
        subs.metEng->Evaluate(*snap,
                              metrics::SystemClock::time_point(std::chrono::seconds(int64_t(*ts))));
      *ts += double(cfg->Metrics.IntervalSec);
    }
  }

  if (cfg->Threat.Enabled) {
    auto t = seed.value("threat", nlohmann::json::object());
    threat::SystemPaths paths;
    paths.procRoot = t.value("proc_root", paths.procRoot);
    paths.ldPreload = t.value("ld_preload", paths.ldPreload);
    paths.crontab = t.value("crontab", paths.crontab);
    if (t.contains("cron_dirs")) paths.cronDirs = t["cron_dirs"].get<std::vector<std::string>>();
    subs.threat = threat::NewScanner(cfg->Threat, paths);
    if (t.contains("scan_ts")) subs.threat->Scan(t["scan_ts"].get<int64_t>());
  }

  web::Server server(cfg, subs);
  if (Status err = server.Start(); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.error().c_str());
    return 1;
  }
  std::printf("LISTENING %d\n", server.Port());
  std::fflush(stdout);

  // Ends on SIGTERM/SIGINT or when standard input closes.
  std::thread stdinWatch([] {
    char buf[256];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    ::kill(::getpid(), SIGTERM);
  });
  stdinWatch.detach();
  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
