/*
 * Keeps bounded in-memory series of samples and reduces them to statistics. Both stores are built
 * on SampleRing, which drops its oldest sample once full. StatsStore keeps one ring per service
 * name: rings are made for each configured service, and Record adds one for any other name the
 * config matches. SysBuffer keeps a single ring for the whole machine. Each public store operation
 * holds the store's mutex for its whole run, reads the ring oldest first through at() and returns
 * copies. The percentile helpers and JSON writers are shared by both stores.
 */
#include "samples/stores.h"

#include <algorithm>

namespace vesk::samples {

double percentileSorted(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // The index is truncated, not interpolated. For 20 sorted values and p=95, pos is 19.0 and the
  // result is the last value. For 10 values, pos is 9.5, which is capped at last (9). A p of 0 or
  // less gives the first value.
  double pos = static_cast<double>(sorted.size()) * p / 100.0;
  size_t last = sorted.size() - 1;
  size_t index =
      pos <= 0 ? 0 : (pos >= static_cast<double>(last) ? last : static_cast<size_t>(pos));
  return sorted[index];
}

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  return percentileSorted(sorted, p);
}

void writeJSON(json::Writer& w, const Sample& s) {
  w.beginObject().field("TS", s.TS).field("CPU", s.CPU).field("Mem", s.Mem).endObject();
}

void writeJSON(json::Writer& w, const Samples& list) {
  // An absent list is written as JSON null, which is distinct from an empty array.
  if (!list) {
    w.null();
    return;
  }
  w.beginArray();
  for (const Sample& s : *list) writeJSON(w, s);
  w.endArray();
}

void writeJSON(json::Writer& w, const ResourceSummary& r) {
  w.beginObject()
      .field("count", r.Count)
      .field("cpu_avg", r.CPUAvg)
      .field("cpu_p95", r.CPUP95)
      .field("cpu_max", r.CPUMax)
      .field("mem_avg", r.MemAvg)
      .field("mem_p95", r.MemP95)
      .field("mem_max", r.MemMax)
      .endObject();
}

void SampleRing::push(const Sample& s) {
  // A zero-capacity ring stores nothing, and returning here also keeps the modulo below from
  // dividing by zero.
  if (cap_ == 0) return;
  if (buf_.size() < cap_) {
    buf_.push_back(s);
    return;
  }
  // The ring is full, so this overwrites the oldest slot and moves head_ on. With cap 3 and head_
  // 2, the sample lands in slot 2 and head_ wraps to 0.
  buf_[head_] = s;
  head_ = (head_ + 1) % cap_;
}

Samples SampleRing::copyFrom(size_t first) const {
  // This covers both an empty ring and a start at or past the end, so callers get nullopt rather
  // than an empty vector.
  if (first >= buf_.size()) return std::nullopt;
  std::vector<Sample> out;
  out.reserve(buf_.size() - first);
  for (size_t i = first; i < buf_.size(); ++i) out.push_back(at(i));
  return out;
}

namespace {

// Index of the first of the last n samples of a list of size count.
size_t lastN(size_t count, int64_t n) {
  // An n of 0 or less selects nothing, because starting at count makes copyFrom return nullopt. An
  // n of at least count selects everything. For count 10 and n 3, the start is 7.
  if (n <= 0) return count;
  if (static_cast<uint64_t>(n) >= count) return 0;
  return count - static_cast<size_t>(n);
}

ResourceSummary summarize(const SampleRing& ring, double from, double to) {
  std::vector<double> cpu, mem;
  for (size_t i = 0; i < ring.size(); ++i) {
    const Sample& s = ring.at(i);
    // The range is half-open, so a sample exactly at to belongs to the next window and is never
    // counted in two adjacent ones.
    if (s.TS >= from && s.TS < to) {
      cpu.push_back(s.CPU);
      mem.push_back(s.Mem);
    }
  }
  ResourceSummary r;
  // With nothing in range, the default all-zero summary is returned before any division by the
  // count or any back() on an empty vector.
  if (cpu.empty()) return r;
  r.Count = static_cast<int64_t>(cpu.size());
  double cpuSum = 0, memSum = 0;
  for (size_t i = 0; i < cpu.size(); ++i) {
    cpuSum += cpu[i];
    memSum += mem[i];
  }
  r.CPUAvg = cpuSum / static_cast<double>(cpu.size());
  r.MemAvg = memSum / static_cast<double>(mem.size());
  // One sort serves both the 95th percentile and the maximum, which is then the last element.
  std::sort(cpu.begin(), cpu.end());
  std::sort(mem.begin(), mem.end());
  r.CPUP95 = percentileSorted(cpu, 95);
  r.MemP95 = percentileSorted(mem, 95);
  r.CPUMax = cpu.back();
  r.MemMax = mem.back();
  return r;
}

}  // namespace

StatsStore::StatsStore(std::shared_ptr<const config::Config> c) : cfg(std::move(c)) {
  // Without a config the store stays empty, and Record drops every sample.
  if (!cfg) return;
  for (const auto& svc : cfg->Services) series.try_emplace(svc.Name, kMaxPerService);
}

void StatsStore::Record(const std::string& comm, const std::string& cmdline, double cpu, double mem,
                        double ts) {
  if (!cfg) return;
  // Service matching runs before the lock is taken, so only the ring update is serialized.
  auto [name, ok] = cfg->MatchService(comm, cmdline);
  if (!ok) return;
  std::lock_guard lock(mu);
  // try_emplace gives a matched name its own ring if it had none and leaves an existing ring
  // untouched.
  auto it = series.try_emplace(name, kMaxPerService).first;
  it->second.push(Sample{ts, cpu, mem});
}

std::map<std::string, ResourceSummary> StatsStore::Summarize(double from, double to) const {
  std::lock_guard lock(mu);
  std::map<std::string, ResourceSummary> out;
  for (const auto& [name, ring] : series) out.emplace(name, summarize(ring, from, to));
  return out;
}

std::map<std::string, Samples> StatsStore::RecentSeries(int64_t n) const {
  std::lock_guard lock(mu);
  std::map<std::string, Samples> out;
  for (const auto& [name, ring] : series) out.emplace(name, ring.copyFrom(lastN(ring.size(), n)));
  return out;
}

void SysBuffer::Append(double ts, double cpu, double mem) {
  std::lock_guard lock(mu);
  data.push(Sample{ts, cpu, mem});
}

Samples SysBuffer::Snapshot() const {
  std::lock_guard lock(mu);
  return data.copyFrom(0);
}

Samples SysBuffer::Range(double from, double to) const {
  std::lock_guard lock(mu);
  std::vector<Sample> out;
  for (size_t i = 0; i < data.size(); ++i) {
    const Sample& s = data.at(i);
    if (s.TS >= from && s.TS < to) out.push_back(s);
  }
  // Nothing in range gives nullopt, the same as copyFrom does for an empty slice.
  if (out.empty()) return std::nullopt;
  return out;
}

Samples SysBuffer::Recent(int64_t n) const {
  std::lock_guard lock(mu);
  return data.copyFrom(lastN(data.size(), n));
}

std::shared_ptr<StatsStore> NewStatsStore(std::shared_ptr<const config::Config> cfg) {
  return std::make_shared<StatsStore>(std::move(cfg));
}

std::shared_ptr<SysBuffer> NewSysBuffer() { return std::make_shared<SysBuffer>(); }

}  // namespace vesk::samples
