/*
 * Fits a least-squares line to each configured service's CPU and memory shares over a sliding time
 * window. A metric is flagged as leaking when its slope and r² reach the configured thresholds.
 * Observe drops bad or unmatched samples; record then appends to the service's window under the
 * mutex, evicts expired points, refreshes the status and computes both fits through fitWindow.
 * updateMetric turns a fit into trend fields and builds a notice only when a metric turns leaking,
 * and Observe sends notices after the lock is released. Trends and statuses also serialise to
 * JSON.
 */
#include "leak/detector.h"

#include <cmath>
#include <cstddef>
#include <cstring>

#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/round.h"
#include "base/strings.h"
#include "logging/logging.h"

namespace vesk::leak {

namespace {

using internal::Fit;
using internal::Point;
using internal::Sums;

// slope = (nΣxy − ΣxΣy)/dx and r² = num²/((nΣyy − (Σy)²)·dx). For (0,1),(1,3),(2,5): dx = 15 − 9 =
// 6, num = 39 − 27 = 12, slope 2, p = 24·6 = 144, r² = 1.
std::pair<double, double> finish(size_t count, const Sums& s) {
  double n = static_cast<double>(count);
  double dx = n * s.xx - s.x * s.x;
  // All x equal, a single point included, leaves no slope to fit.
  if (dx == 0) return {0, 0};
  double num = n * s.xy - s.x * s.y;
  double p = (n * s.yy - s.y * s.y) * dx;
  double slope = num / dx;
  double r2 = 0;
  // p is not positive when the y values do not vary, and then r² stays 0.
  if (p > 0) {
    double r = num / std::sqrt(p);
    r2 = r * r;
  }
  return {slope, r2};
}

void writeTrend(json::Writer& w, const MetricTrend& t) {
  w.beginObject()
      .field("slope", t.Slope)
      .field("r2", t.R2)
      .field("current", t.Current)
      .field("leaking", t.Leaking)
      .field("since_ts", t.SinceTS)
      .endObject();
}

void writeStatus(json::Writer& w, const LeakStatus& s) {
  w.beginObject().field("service", s.Service).field("samples", s.Samples);
  w.key("cpu");
  writeTrend(w, s.CPU);
  w.key("mem");
  writeTrend(w, s.Mem);
  w.field("updated_ts", s.UpdatedTS).endObject();
}

bool finite(double v) { return std::isfinite(v); }

// Both fits in one pass over the window. Each sum sees the same additions in the
// same order as linreg over the lists (minutes since the oldest point, cpu, mem), so
// the results are identical to two separate calls: every vector lane is ordinary
// IEEE double arithmetic, and the lanes are (Σx, Σx²) and (cpu, mem). Compiled twice:
// the AVX build (three-operand forms, no register copies) runs where the CPU has it
// (a plain runtime choice, not an ifunc: resolvers run before sanitizer runtimes).
inline __attribute__((always_inline)) Fit fitBody(const Point* p, size_t n) {
  using v2d = double __attribute__((vector_size(16)));
  // cpu and mem must be adjacent doubles, so one 16-byte copy loads them as the lane pair {cpu,
  // mem}.
  static_assert(offsetof(Point, mem) == offsetof(Point, cpu) + sizeof(double));
  // Reads p[0], so n must be at least 1; record always passes at least the newest point. x is
  // minutes since this point, so a point 90 s later has x = 1.5.
  const double t0 = p[0].ts;
  v2d sxx = {0, 0}, sy = {0, 0}, sxy = {0, 0}, syy = {0, 0};
  // The divisions dominate; two points share one packed division.
  const v2d origin = {t0, t0};
  const v2d minute = {60, 60};
  size_t i = 0;
  for (; i + 1 < n; i += 2) {
    v2d t = {p[i].ts, p[i + 1].ts};
    v2d x = (t - origin) / minute;
    v2d sq = x * x;
    v2d y0, y1;
    std::memcpy(&y0, reinterpret_cast<const char*>(&p[i]) + offsetof(Point, cpu), sizeof y0);
    std::memcpy(&y1, reinterpret_cast<const char*>(&p[i + 1]) + offsetof(Point, cpu), sizeof y1);
    // Each point's own x is broadcast to both lanes, so its cpu and mem are scaled by the same
    // value.
    v2d x0 = __builtin_shufflevector(x, x, 0, 0);
    v2d x1 = __builtin_shufflevector(x, x, 1, 1);
    // Picks (x[0], sq[0]) from the two vectors, so the lanes accumulate (Σx, Σx²) for point i,
    // then point i+1, in linreg's order.
    sxx += __builtin_shufflevector(x, sq, 0, 2);
    sy += y0;
    sxy += x0 * y0;
    syy += y0 * y0;
    sxx += __builtin_shufflevector(x, sq, 1, 3);
    sy += y1;
    sxy += x1 * y1;
    syy += y1 * y1;
  }
  // With an odd n the last point is added alone, still after all earlier ones.
  if (i < n) {
    double x = (p[i].ts - t0) / 60;
    v2d y;
    std::memcpy(&y, reinterpret_cast<const char*>(&p[i]) + offsetof(Point, cpu), sizeof y);
    sxx += v2d{x, x * x};
    sy += y;
    sxy += x * y;
    syy += y * y;
  }
  Fit f;
  // Σx and Σx² depend only on time, so both fits share the sxx lanes.
  f.cpu = {sxx[0], sy[0], sxx[1], sxy[0], syy[0]};
  f.mem = {sxx[0], sy[1], sxx[1], sxy[1], syy[1]};
  return f;
}

Fit fitPlain(const Point* p, size_t n) { return fitBody(p, n); }

__attribute__((target("avx"))) Fit fitAVX(const Point* p, size_t n) { return fitBody(p, n); }

}  // namespace

Fit internal::fitWindow(const Point* p, size_t n) {
  // The static is set once, on the first call, and later calls reuse the answer.
  static const bool avx = __builtin_cpu_supports("avx");
  return avx ? fitAVX(p, n) : fitPlain(p, n);
}

std::string ToJSON(const MetricTrend& t) {
  json::Writer w;
  writeTrend(w, t);
  return w.take();
}

std::string ToJSON(const LeakStatus& s) {
  json::Writer w;
  writeStatus(w, s);
  return w.take();
}

std::string ToJSON(const std::vector<LeakStatus>& list) {
  json::Writer w;
  w.beginArray();
  for (const auto& s : list) writeStatus(w, s);
  w.endArray();
  return w.take();
}

std::pair<double, double> linreg(const std::vector<double>& xs, const std::vector<double>& ys) {
  size_t n = xs.size();
  // xs decides n, so ys needs at least as many entries.
  if (n < 2) return {0, 0};
  Sums s;
  for (size_t i = 0; i < n; i++) {
    double x = xs[i];
    double y = ys[i];
    s.x += x;
    s.y += y;
    s.xx += x * x;
    s.xy += x * y;
    s.yy += y * y;
  }
  return finish(n, s);
}

notifier::Message leakNotice(const std::string& host, const std::string& service,
                             const std::string& metric, double slope, double r2, double current,
                             double ts) {
  notifier::Message m;
  m.source = notifier::Source::Leak;
  m.title = base::sprintf("%s: %s %s 疑似泄漏 %.3f%%/分钟", host, base::escapeControl(service),
                          metric, slope);
  m.markdown = base::sprintf(
      "## [vesk] 疑似泄漏\n- 服务: %s\n- 指标: %s\n- 增长斜率: %.3f%%/分钟 (R²=%.2f)\n- "
      "当前值: %.1f%%",
      base::codeSpan(service), metric, slope, r2, current);
  notifier::AlertItem a;
  a.alertname = "VeskLeak";
  // Any metric other than "CPU", "内存" included, is reported as kind "mem".
  a.kind = metric == "CPU" ? "cpu" : "mem";
  a.severity = "warning";
  a.service = service;
  a.summary = base::sprintf("%s %s 疑似泄漏: %.3f%%/分钟 (R²=%.2f)", service, metric, slope, r2);
  a.description = base::sprintf("current=%.1f%% slope=%.3f%%/min r2=%.2f", current, slope, r2);
  // A non-positive ts gives startsAt 0; fractional seconds are dropped.
  a.startsAt = ts > 0 ? static_cast<int64_t>(ts) : 0;
  a.consolePath = "/#overview";
  m.alert = notifier::AlertFields{{a}};
  return m;
}

Detector::Detector(std::shared_ptr<const config::Config> cfg, notifier::Send send)
    : cfg_(std::move(cfg)),
      windowS_(static_cast<double>(cfg_->Leak.WindowMin) * 60),
      minN_(cfg_->Leak.MinSamples),
      memTh_(cfg_->Leak.MemSlopePctPerMin),
      cpuTh_(cfg_->Leak.CPUSlopePctPerMin),
      minR2_(cfg_->Leak.MinR2),
      notify_(cfg_->Leak.Notify),
      send_(std::move(send)),
      host_(base::hostName()) {}

void Detector::Observe(const std::string& comm, const std::string& cmdline, double cpu, double mem,
                       double ts) {
  // NaN and infinities are dropped before matching, so they never enter the sums.
  if (!finite(cpu) || !finite(mem) || !finite(ts)) return;
  auto [service, matched] = cfg_->MatchService(comm, cmdline);
  if (!matched) return;
  std::vector<notifier::Message> notices = record(service, cpu, mem, ts);
  // The sample is recorded even without a send function, so statuses and the warning log still
  // update.
  if (!send_) return;
  for (auto& m : notices) send_(std::move(m));
}

std::vector<notifier::Message> Detector::record(const std::string& service, double cpu, double mem,
                                                double ts) {
  std::lock_guard<std::mutex> lock(mu_);
  Window& w = windows_[service];
  w.points.push_back({ts, cpu, mem});
  double cutoff = ts - windowS_;
  while (w.head + 1 < w.points.size() && w.points[w.head].ts < cutoff) w.head++;
  // Compacting only once half the storage is dead keeps the erase cost amortised: 10 stored with
  // head 5 erases 5 at once.
  if (w.head > 0 && w.head * 2 >= w.points.size()) {
    w.points.erase(w.points.begin(), w.points.begin() + static_cast<std::ptrdiff_t>(w.head));
    w.head = 0;
  }

  size_t n = w.size();
  auto it = statuses_.find(service);
  if (it == statuses_.end()) {
    it = statuses_.emplace(service, LeakStatus{}).first;
    it->second.Service = service;
  }
  LeakStatus& st = it->second;
  st.Samples = static_cast<int64_t>(n);
  st.UpdatedTS = ts;
  std::vector<notifier::Message> notices;
  // Below the minimum only Samples and UpdatedTS change; both trends keep what the last fit set.
  if (static_cast<int64_t>(n) < minN_) return notices;

  Fit f = internal::fitWindow(w.points.data() + w.head, n);
  auto [cpuSlope, cpuR2] = n < 2 ? std::pair<double, double>{0, 0} : finish(n, f.cpu);
  auto [memSlope, memR2] = n < 2 ? std::pair<double, double>{0, 0} : finish(n, f.mem);
  // The newest appended point is the sample just recorded.
  const Point& last = w.points.back();
  if (auto m = updateMetric(service, "CPU", st.CPU, cpuSlope, cpuR2, last.cpu, cpuTh_, ts))
    notices.push_back(std::move(*m));
  if (auto m = updateMetric(service, "内存", st.Mem, memSlope, memR2, last.mem, memTh_, ts))
    notices.push_back(std::move(*m));
  return notices;
}

std::optional<notifier::Message> Detector::updateMetric(const std::string& service,
                                                        const char* label, MetricTrend& trend,
                                                        double slope, double r2, double current,
                                                        double threshold, double ts) {
  bool wasLeaking = trend.Leaking;
  trend.Slope = base::round4(slope);
  trend.R2 = base::round4(r2);
  trend.Current = base::round2(current);
  // Both must hold: slope 0.08 against a threshold of 0.05 with r² 0.9 against 0.8 is leaking; the
  // same slope with r² 0.5 is not.
  bool leaking = slope >= threshold && r2 >= minR2_;
  trend.Leaking = leaking;
  if (!leaking) trend.SinceTS = 0;
  // Only the change from not leaking to leaking logs and builds a notice, and SinceTS keeps that
  // first time while leaking continues.
  if (!leaking || wasLeaking) return std::nullopt;
  trend.SinceTS = ts;
  std::string metric = label;
  logging::Warnf("LEAK suspected: service=%s metric=%s slope=%.3f%%/min r2=%.2f current=%.1f%%",
                 service, metric, slope, r2, current);
  // With notify off the leak is still logged and shown in the status.
  if (!notify_) return std::nullopt;
  return leakNotice(host_, service, metric, slope, r2, current, ts);
}

std::vector<LeakStatus> Detector::Statuses() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<LeakStatus> out;
  out.reserve(statuses_.size());
  // The map iterates in service-name order.
  for (const auto& [name, st] : statuses_) out.push_back(st);
  return out;
}

}  // namespace vesk::leak
