/*
 * Runs the threat loop as two Worker threads sharing one LoopState: a scan task that optionally
 * checks ClamAV and then runs ThreatAnnouncer::cycle once at start and on every scan tick, and,
 * when the reload period is positive, a reload task that asks the scanner to reload its signature
 * database. ThreatAnnouncer keeps the keys of findings already announced and marks new ones only
 * after the Submitter accepted their message. Exceptions in a cycle are logged so the ticker
 * continues. The scanner is used from both threads and must outlive them.
 */
#include "loops/threat_loop.h"

#include <ctime>
#include <exception>
#include <utility>

#include "base/host.h"
#include "base/strings.h"
#include "base/ticker.h"
#include "logging/logging.h"
#include "threat/alert_message.h"

namespace vesk::loops {

namespace {

using Steady = std::chrono::steady_clock;

// Whole seconds as milliseconds; a non-positive value takes the fallback, so 0 with fallback 300
// gives 300000 ms.
std::chrono::milliseconds secondsOr(int64_t sec, int64_t fallback) {
  return std::chrono::seconds(sec > 0 ? sec : fallback);
}

// Each task lambda holds a shared_ptr copy, so the copied config stays valid on both threads.
struct LoopState {
  base::StopPtr stop;
  config::Config cfg;
  threat::Scanner& scanner;
  notifier::Submitter send;
};

void reloadTask(const base::StopSignal& stop, const std::shared_ptr<LoopState>& st,
                std::chrono::milliseconds period) {
  // The reload ticker runs from the reload task's own start, independent of the scan ticker; its
  // first reload comes one period later.
  base::runTicker(stop, period, Steady::now(), [&] {
    try {
      Result<threat::DBCounts> reloaded = st->scanner.ReloadDB();
      if (!reloaded.ok()) return;  // the previous signatures stay in force
      const threat::DBCounts& counts = reloaded.value();
      logging::Infof("threat sigdb reloaded: md5=%d sha256=%d patterns=%d", counts.MD5,
                     counts.SHA256, counts.Patterns);
    } catch (const std::exception& e) {
      logging::Errorf("threat sigdb reload failed: %s", std::string(e.what()));
    }
  });
}

// Warns when ClamAV cannot scan, so a broken installation shows even while the scan
// directories hold nothing to hand it.
void checkClamAV(const threat::Scanner& scanner) {
  try {
    if (Status ready = scanner.CheckClamAV(); !ready.ok())
      logging::Warnf("threat clamav check at start failed: %s", ready.error());
    else
      logging::Infof("threat clamav ready");
  } catch (const std::exception& e) {
    logging::Errorf("threat clamav check failed: %s", std::string(e.what()));
  }
}

}  // namespace

// The PID is part of the key, so the same file found under a new process counts as a new finding.
std::string findingKey(const threat::Finding& f) {
  return f.Type + "|" + f.Path + "|" + f.Name + "|" + base::itoa(f.PID);
}

ThreatAnnouncer::ThreatAnnouncer(const config::Config& cfg, threat::Scanner& scanner,
                                 notifier::Submitter send)
    : cfg_(cfg), scanner_(scanner), send_(std::move(send)) {}

std::vector<threat::Finding> ThreatAnnouncer::cycle(int64_t now) {
  std::vector<threat::Finding> found = scanner_.Scan(now);
  std::vector<threat::Finding> fresh;
  std::set<std::string> freshKeys;
  for (const auto& f : found) {
    std::string key = findingKey(f);
    // A finding is fresh only if it was not announced before and not already taken in this scan,
    // so duplicates within one scan give one entry.
    if (announced_.count(key) == 0 && freshKeys.insert(key).second) fresh.push_back(f);
  }
  // Every finding is logged on each scan, including those announced earlier.
  for (const auto& f : found) {
    logging::Warnf("threat [%s] %s score=%d path=%s reasons=%s", f.Severity, f.Name, f.Score,
                   f.Path, base::join(f.Reasons, "; "));
  }
  // Stays true when nothing was sent (notify off, nothing fresh or no submitter), so those
  // findings are still recorded as announced.
  bool accepted = true;
  if (cfg_.Threat.Notify && !fresh.empty() && send_)
    accepted = send_(threat::threatAlertMessage(base::hostName(), fresh));
  // Nothing is merged on refusal, so announced_ holds only keys whose message was accepted or that
  // were never offered.
  if (!accepted) return {};  // offered again at the next scan
  announced_.merge(freshKeys);
  return fresh;
}

void ThreatLoop::Wait() {
  scan_->Join();
  reload_->Join();
}

ThreatLoop startThreatLoop(base::StopPtr root, const config::Config& cfg, threat::Scanner& scanner,
                           notifier::Submitter send) {
  return startThreatLoopWith(std::move(root), cfg, scanner, std::move(send), {});
}

ThreatLoop startThreatLoopWith(base::StopPtr root, const config::Config& cfg,
                               threat::Scanner& scanner, notifier::Submitter send,
                               ThreatLoopOptions options) {
  auto st = std::make_shared<LoopState>(LoopState{std::move(root), cfg, scanner, std::move(send)});
  const config::Threat& t = st->cfg.Threat;
  auto scanPeriod =
      options.scanPeriod.count() > 0 ? options.scanPeriod : secondsOr(t.IntervalSec, 300);
  // No fallback here: reload_sec of 0 or below gives 0 and the reload task is not started.
  auto reloadPeriod = options.reloadPeriod.count() > 0
                          ? options.reloadPeriod
                          : std::chrono::milliseconds(std::chrono::seconds(
                                t.SignatureDB.ReloadSec > 0 ? t.SignatureDB.ReloadSec : 0));
  // Taken before the start-up logging and the thread start, so scan ticks count from here, not
  // from the end of the first scan.
  Steady::time_point start = Steady::now();  // the scan ticker runs from here

  // Signature counts are logged only when a database is present and holds at least one file.
  if (scanner.HasDB()) {
    threat::DBCounts c = scanner.DBCounts();
    if (c.Files > 0) {
      logging::Infof("threat sigdb loaded: %d files, md5=%d sha256=%d patterns=%d", c.Files, c.MD5,
                     c.SHA256, c.Patterns);
    }
  }
  logging::Infof("threat scanner started, interval=%ds", t.IntervalSec);

  ThreatLoop loop;
  if (reloadPeriod.count() > 0) {
    Status started = loop.reload_->Start(
        [st, reloadPeriod](const base::StopSignal& stop) { reloadTask(stop, st, reloadPeriod); },
        st->stop);
    if (!started.ok()) logging::Errorf("threat sigdb reload not started: %s", started.error());
  }
  Status started = loop.scan_->Start(
      [st, scanPeriod, start](const base::StopSignal& stop) {
        // The ClamAV check runs on the scan thread before the first scan, so a slow check delays
        // scanning, not the return of startThreatLoopWith.
        if (st->cfg.Threat.Clamav.Enabled) checkClamAV(st->scanner);
        // Created and used only on the scan thread, so announced_ needs no lock.
        ThreatAnnouncer announcer(st->cfg, st->scanner, st->send);
        auto cycle = [&] {
          try {
            // Scan time is wall-clock epoch seconds, not the steady ticker time.
            announcer.cycle(static_cast<int64_t>(std::time(nullptr)));
          } catch (const std::exception& e) {
            logging::Errorf("threat scan failed: %s", std::string(e.what()));
          }
        };
        // One scan right away, then one per tick.
        cycle();
        base::runTicker(stop, scanPeriod, start, cycle);
      },
      st->stop);
  if (!started.ok()) logging::Errorf("threat scanner not started: %s", started.error());
  return loop;
}

}  // namespace vesk::loops
