#include "app/app.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <thread>

#include "app/cli.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/stop.h"
#include "central/push.h"
#include "config/config.h"
#include "daemon/capture_steps.h"
#include "daemon/daemon.h"
#include "evidence/hotspot.h"
#include "leak/detector.h"
#include "logging/logging.h"
#include "loops/metrics_loop.h"
#include "loops/threat_loop.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "notifier/dispatcher.h"
#include "reporter/reporter.h"
#include "reporter/series.h"
#include "sampler/sampler.h"
#include "samples/stores.h"
#include "telemetry/counters.h"
#include "threat/scanner.h"
#include "web/server.h"

namespace vesk::app {

namespace {

constexpr std::chrono::seconds kNotifyDrain{20};

// SIGINT and SIGTERM are blocked in every thread and taken by the watcher with
// sigwait, so no handler runs in an arbitrary thread.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The entry without its guard.
int run(int argc, char** argv, Status (*checks)());

}  // namespace

Status StartupChecks() { return evidence::CheckHotspotPatterns(); }

namespace {

Status checkConfigFileMode(const std::string& path, const struct stat& st) {
  // Anyone who can change the file chooses what this root daemon runs.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Status::Fail(base::sprintf("config %s is writable by group or others (mode %04o)", path,
                                      static_cast<uint64_t>(st.st_mode & 07777)));
  }
  return Status::Ok();
}

// The configuration holds the mail, console and robot passwords.
void warnReadableConfig(const std::string& path, const struct stat& st) {
  if ((st.st_mode & (S_IRGRP | S_IROTH)) == 0) return;
  logging::Warnf(
      "config %s is readable by group or others (mode %04o); it holds secrets, make it 0600", path,
      static_cast<uint64_t>(st.st_mode & 07777));
}

// A writer's output directory: created when missing, refused (with an error line, and
// the writer then stays off) when another user could change it.
bool usableOutputDir(const char* what, const std::string& dir) {
  Status err = base::mkdirAll(dir);
  if (err.ok()) err = base::checkOutputDir(dir);
  if (err.ok()) return true;
  logging::Errorf("%s refused, not started: %s", what, err.error());
  return false;
}

}  // namespace

int Main(int argc, char** argv, Status (*checks)()) {
  // Whatever escapes start-up or the loop (memory exhausted, a library's exception)
  // ends the process with status 1 and a message, not with an abort (status 134),
  // which a supervisor would take for a crash and restart at once.
  try {
    return run(argc, argv, checks);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vesk: fatal: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "vesk: fatal: unknown exception\n");
  }
  return 1;
}

namespace {

int run(int argc, char** argv, Status (*checks)()) {
  base::useCompactHeap();
  std::string program = argc > 0 ? argv[0] : "vesk";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CommandLine cl = ParseCommandLine(args);
  if (cl.outcome == CommandLine::Outcome::Help) {
    std::fputs(UsageText(program).c_str(), stderr);
    return 0;
  }
  if (cl.outcome == CommandLine::Outcome::Error) {
    std::fprintf(stderr, "%s\n%s", cl.error.c_str(), UsageText(program).c_str());
    return 2;
  }

  struct stat st {};
  if (::stat(cl.configPath.c_str(), &st) != 0) {
    std::fprintf(stderr, "config not found: %s\n", cl.configPath.c_str());
    return 1;
  }
  if (Status err = checkConfigFileMode(cl.configPath, st); !err.ok()) {
    std::fprintf(stderr, "%s\n", err.error().c_str());
    return 1;
  }
  auto loaded = config::Load(cl.configPath);
  if (!loaded) {
    std::fprintf(stderr, "load config failed: %s\n", loaded.error().c_str());
    return 1;
  }
  if (Status err = config::CheckWeb(loaded.value()); !err.ok()) {
    std::fprintf(stderr, "invalid config: %s\n", err.error().c_str());
    return 1;
  }
  if (Status err = checks(); !err.ok()) {
    std::fprintf(stderr, "start-up check failed: %s\n", err.error().c_str());
    return 1;
  }
  auto cfgPtr = std::make_shared<const config::Config>(std::move(loaded).value());
  const config::Config& cfg = *cfgPtr;

  // Blocked before any thread starts, so every thread inherits the mask.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // What the tools write into incident directories (perf, pprof, shell redirections)
  // is for root alone; the daemon's own files get their modes on the descriptor.
  ::umask(077);
  if (Status err = logging::Init(cfg.Paths.LogDir, cfg.LogRetentionDays); !err.ok()) {
    std::fprintf(stderr, "init logging failed: %s\n", err.error().c_str());
    return 1;
  }
  warnReadableConfig(cl.configPath, st);
  if (Status err = daemon::PrepareIncidentsDir(base::joinPath(cfg.Paths.LogDir, "incidents"));
      !err.ok()) {
    logging::Errorf("incident directory refused: %s", err.error());
    std::fprintf(stderr, "incident directory refused: %s\n", err.error().c_str());
    return 1;
  }

  auto root = std::make_shared<base::StopSignal>();
  // Every notification goes through here and is delivered on its own thread.
  notifier::DispatcherOptions notifyOptions;
  notifyOptions.spoolDir = cfg.Paths.LogDir + "/spool";
  notifier::Dispatcher dispatcher(notifier::channelsFromConfig(cfg), notifyOptions);
  notifier::Send notify = dispatcher.sender();
  auto sysBuf = std::make_shared<samples::SysBuffer>();
  auto stats = samples::NewStatsStore(cfgPtr);
  std::shared_ptr<leak::Detector> det;
  if (cfg.Leak.Enabled) det = std::make_shared<leak::Detector>(cfgPtr, notify);

  sampler::Hooks hooks;
  hooks.sys = [sysBuf](double ts, double cpu, double mem) { sysBuf->Append(ts, cpu, mem); };
  hooks.proc = [stats, det](int64_t, const std::string& comm, const std::string& cmdline,
                            double cpu, double mem, double ts) {
    stats->Record(comm, cmdline, cpu, mem, ts);
    if (det) det->Observe(comm, cmdline, cpu, mem, ts);
  };

  std::shared_ptr<reporter::Reporter> rep;
  if (cfg.Report.Enabled && usableOutputDir("report output directory", cfg.Report.OutputDir)) {
    rep = reporter::NewReporter(cfgPtr, stats, sysBuf, notify);
    rep->Start();
  }
  std::shared_ptr<reporter::SeriesWriter> series;
  if (cfg.Series.Enabled && usableOutputDir("series output directory", cfg.Series.OutputDir)) {
    series = reporter::NewSeriesWriter(cfgPtr, stats, sysBuf);
    series->Start();
  }
  std::shared_ptr<metrics::Collector> metCol;
  std::shared_ptr<metrics::Engine> metEng;
  std::optional<loops::MetricsLoop> metricsLoop;
  if (cfg.Metrics.Enabled) {
    metCol = std::make_shared<metrics::Collector>(cfg.Metrics.HistorySize);
    metEng = std::make_shared<metrics::Engine>(cfg.Metrics.Alert);
    metricsLoop = loops::startMetricsLoop(root, cfg, *metCol, *metEng, notify);
  }
  std::shared_ptr<threat::Scanner> scanner;
  std::optional<loops::ThreatLoop> threatLoop;
  if (cfg.Threat.Enabled) {
    scanner = threat::NewScanner(cfg.Threat);
    threatLoop = loops::startThreatLoop(root, cfg, *scanner, dispatcher.submitter());
  }
  std::unique_ptr<web::Server> server;
  if (cfg.Web.Enabled) {
    server = web::NewServer(cfgPtr, web::Subsystems{stats, sysBuf, rep, det, metCol, metEng,
                                                    scanner, dispatcher.deliveryLog()});
    (void)server->Start();  // a listening failure is logged; the daemon goes on
  }

  auto names = sampler::NameCache::OverProc();
  const sampler::Settings sampling{
      cfg.Sampling.IntervalSec,          cfg.Sampling.WindowSec,
      cfg.Thresholds.System.CPUPercent,  cfg.Thresholds.System.MemPercent,
      cfg.Thresholds.Process.CPUPercent, cfg.Thresholds.Process.MemPercent};
  std::shared_ptr<sampler::FlightRecorder> history;
  if (cfg.Incident.HistorySec > 0) {
    history = std::make_shared<sampler::FlightRecorder>(
        sampler::FlightRecorder::FramesFor(cfg.Incident.HistorySec, cfg.Sampling.IntervalSec));
  }
  auto agg = std::make_shared<central::Aggregator>(cfg.Aggregate, base::hostName());
  daemon::CaptureSteps steps(cfg, names, history, det, agg, notify);
  auto smp = sampler::Sampler::New(sampling, std::move(hooks), names);
  smp->SetRecorder(history);
  daemon::Daemon d(cfg, std::move(smp), steps);

  std::thread watcher([&d, root, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    logging::Infof("signal received, shutting down");
    d.Stop();
    root->Stop();
    // Later signals are taken here too, and change nothing.
    while (true) sigwait(&signals, &sig);
  });
  watcher.detach();

  d.Run(root);

  if (series) series->Stop();
  if (rep) rep->Stop();
  root->Stop();
  // What was handed over before the stop still goes out, within a bound.
  dispatcher.Stop(kNotifyDrain);
  logging::Flush();
  // The listener, the loops and the watcher end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

}  // namespace vesk::app
