// The live data API: one copy-returning read of the owning subsystem per request,
// encoded without any lock held; and /api/status, which subsystems this daemon runs.

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "leak/detector.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "samples/stores.h"
#include "threat/scanner.h"
#include "web/impl.h"

namespace vesk::web {

namespace {

// The live charts cover the last 900 samples (15 minutes at one per second).
constexpr int64_t kLiveSamples = 900;

// The encoder's error for the first number JSON cannot carry.
std::optional<std::string> check(std::initializer_list<double> values) {
  for (double v : values)
    if (auto err = unsupportedNumber(v)) return err;
  return std::nullopt;
}

// A null Samples handle counts as nothing to check. Otherwise each sample's TS, CPU and Mem are
// tested in order, and the first NaN or infinity stops the scan.
std::optional<std::string> check(const samples::Samples& list) {
  if (!list) return std::nullopt;
  for (const auto& s : *list)
    if (auto err = check({s.TS, s.CPU, s.Mem})) return err;
  return std::nullopt;
}

// SinceTS is checked alongside the fit values, so a trend with an infinite start time fails the
// whole leaks answer.
std::optional<std::string> check(const leak::MetricTrend& t) {
  return check({t.Slope, t.R2, t.Current, t.SinceTS});
}

// For each status, checks the CPU trend, then the Mem trend, then UpdatedTS. The first bad number
// across all statuses is the one reported.
std::optional<std::string> check(const std::vector<leak::LeakStatus>& list) {
  for (const auto& s : list) {
    if (auto err = check(s.CPU)) return err;
    if (auto err = check(s.Mem)) return err;
    if (auto err = check({s.UpdatedTS})) return err;
  }
  return std::nullopt;
}

// Covers the listed scalar fields and every per-core, per-disk, disk I/O and network entry. Fields
// not named here are not checked before metrics::ToJSON encodes them.
std::optional<std::string> check(const metrics::Snapshot& s) {
  const auto& c = s.CPU;
  if (auto err = check({s.Timestamp,
                        s.UptimeSec,
                        c.User,
                        c.System,
                        c.Nice,
                        c.Idle,
                        c.Iowait,
                        c.IRQ,
                        c.SoftIRQ,
                        c.Steal,
                        c.Used,
                        s.Load.Load1,
                        s.Load.Load5,
                        s.Load.Load15,
                        s.Context.ContextSwitchesPerSec,
                        s.Context.InterruptsPerSec,
                        s.Mem.UsedPct,
                        s.Mem.AvailablePct,
                        s.Swap.UsedPct,
                        s.Swap.SiPerSec,
                        s.Swap.SoPerSec,
                        s.FD.UsagePct}))
    return err;
  for (const auto& k : s.Cores)
    if (auto err = check({k.Used, k.Iowait})) return err;
  for (const auto& d : s.Disks)
    if (auto err = check({d.UsedPct, d.FreePct, d.InodeFreePct})) return err;
  for (const auto& d : s.DiskIO)
    if (auto err = check(
            {d.ReadsPerSec, d.WritesPerSec, d.ReadKBPerSec, d.WriteKBPerSec, d.AwaitMs, d.UtilPct}))
      return err;
  for (const auto& n : s.Net)
    if (auto err = check({n.RxBytesPerSec, n.TxBytesPerSec, n.RxPktsPerSec, n.TxPktsPerSec,
                          n.RxErrsPerSec, n.TxErrsPerSec, n.RxDropPerSec, n.TxDropPerSec}))
      return err;
  return std::nullopt;
}

std::optional<std::string> check(const std::vector<metrics::Alert>& list) {
  for (const auto& a : list)
    if (auto err = check({a.Value, a.Threshold, a.Time})) return err;
  return std::nullopt;
}

std::optional<std::string> check(const std::vector<threat::Finding>& list) {
  for (const auto& f : list)
    if (auto err = check({f.Time})) return err;
  return std::nullopt;
}

// Both arguments are evaluated before the call, so the JSON is always built first. It is dropped
// when the check failed, and writeJSON then answers a 500 whose body is the check's message.
Result<std::string> encoded(const std::optional<std::string>& err, std::string json) {
  if (err) return Result<std::string>::Fail(*err);
  return json;
}

}  // namespace

// Both reads complete before anything is checked or encoded. A single non-finite sample in any
// service series or in the system series makes the whole answer a 500 with the error text, not
// partial data.
void Server::Impl::handleMetricsLive(const Request&, Response& res) const {
  std::map<std::string, samples::Samples> services;
  // Per-service series only to an authenticated client: without authentication
  // the overview is the machine's alone.
  if (subs.stats && cfg->Web.Auth.Enabled) services = subs.stats->RecentSeries(kLiveSamples);
  samples::Samples system;
  // Without a system buffer, system stays a default Samples, which check treats as empty.
  if (subs.sysBuf) system = subs.sysBuf->Recent(kLiveSamples);

  for (const auto& [name, list] : services)
    if (auto err = check(list)) return writeJSON(res, Result<std::string>::Fail(*err));
  if (auto err = check(system)) return writeJSON(res, Result<std::string>::Fail(*err));

  json::Writer w;
  w.beginObject();
  w.key("services").beginObject();
  for (const auto& [name, list] : services) {  // std::map: names in byte order
    w.key(name);
    samples::writeJSON(w, list);
  }
  w.endObject();
  w.key("system");
  samples::writeJSON(w, system);
  w.endObject();
  writeJSON(res, w.take());
}

// With no leak detector the answer is an empty array, as for the other list routes in this file.
void Server::Impl::handleLeaks(const Request&, Response& res) const {
  if (!subs.leakDet) return writeJSON(res, std::string("[]"));
  auto list = subs.leakDet->Statuses();
  writeJSON(res, encoded(check(list), leak::ToJSON(list)));
}

// Without a collector the answer is {}, while a collector that has no snapshot yet answers null.
// The console therefore sees two different empty states.
void Server::Impl::handleMetricsSystem(const Request&, Response& res) const {
  if (!subs.metCol) return writeJSON(res, std::string("{}"));
  metrics::SnapshotPtr snap = subs.metCol->Latest();
  if (!snap) return writeJSON(res, std::string("null"));
  writeJSON(res, encoded(check(*snap), metrics::ToJSON(*snap)));
}

// Null entries in the history are passed over by the check and left to metrics::ToJSON. The first
// non-finite value in any snapshot fails the whole history.
void Server::Impl::handleMetricsHistory(const Request&, Response& res) const {
  if (!subs.metCol) return writeJSON(res, std::string("[]"));
  auto history = subs.metCol->History();
  for (const auto& snap : history)
    if (snap)
      if (auto err = check(*snap)) return writeJSON(res, Result<std::string>::Fail(*err));
  writeJSON(res, metrics::ToJSON(history));
}

void Server::Impl::handleMetricsAlerts(const Request&, Response& res) const {
  if (!subs.metEng) return writeJSON(res, std::string("[]"));
  auto alerts = subs.metEng->ActiveAlerts();
  writeJSON(res, encoded(check(alerts), metrics::ToJSON(alerts)));
}

void Server::Impl::handleThreats(const Request&, Response& res) const {
  if (!subs.threat) return writeJSON(res, std::string("[]"));
  auto findings = subs.threat->Latest();
  writeJSON(res, encoded(check(findings), threat::FindingsJSON(findings)));
}

// With no scanner at all the answer is {}, which the console can tell apart from a scanner
// reporting zero counts.
void Server::Impl::handleThreatDB(const Request&, Response& res) const {
  if (!subs.threat) return writeJSON(res, std::string("{}"));
  // Zero counts when the scanner has no signature database.
  writeJSON(res, subs.threat->DBCounts().ToJSON());
}

void Server::Impl::handleStatus(const Request&, Response& res) const {
  // Which subsystems this daemon runs, so that the console can tell an empty tab
  // from a switched-off one and name the key that turns it on.
  json::Writer w;
  w.beginObject();
  w.key("subsystems").beginObject();
  w.field("metrics", subs.metCol != nullptr);
  // metric_alerts needs both the engine and the alert switch in the configuration. An engine
  // running with alerts turned off therefore reports false.
  w.field("metric_alerts", subs.metEng != nullptr && cfg->Metrics.Alert.Enabled);
  w.field("leak", subs.leakDet != nullptr);
  w.field("threat", subs.threat != nullptr);
  w.field("report", subs.rep != nullptr);
  w.field("notify", cfg->Notify.Enabled);
  w.endObject();
  // Counts the services in the configuration, whether or not any of them has live data.
  w.field("services", int64_t(cfg->Services.size()));
  w.endObject();
  writeJSON(res, w.take());
}

}  // namespace vesk::web
