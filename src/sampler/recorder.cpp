/*
 * Picks, for each tick, the processes worth keeping, stores them in a fixed ring, copies chosen
 * ticks back out and renders them as CSV. Record builds the tick in staged_ without the lock: it
 * selects the largest by RSS and the highest by CPU with nth_element, drops duplicates and sorts
 * by pid, then takes the mutex only to copy the tick into the ring. Frames takes the same mutex to
 * copy ticks out, oldest first, and HistoryCSV with CSVField turns those copies into text.
 */
#include "sampler/recorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vesk::sampler {

namespace {

// Ties go to the lower pid, so the boundary of the top k is deterministic.
bool higherCPU(const Measured& a, const Measured& b) {
  return a.cpu != b.cpu ? a.cpu > b.cpu : a.pid < b.pid;
}

bool largerRSS(const Measured& a, const Measured& b) {
  return a.rssKB != b.rssKB ? a.rssKB > b.rssKB : a.pid < b.pid;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

FlightRecorder::FlightRecorder(size_t frames) : ring_(std::max<size_t>(frames, 1)) {}

// Rounds up: 300 s at 7 s per tick gives (300+6)/7 = 43 frames.
size_t FlightRecorder::FramesFor(int64_t historySec, int64_t intervalSec) {
  if (historySec < 1) return 1;
  const int64_t interval = std::max<int64_t>(intervalSec, 1);
  return static_cast<size_t>((historySec + interval - 1) / interval);
}

void FlightRecorder::Record(double ts, double sysCPU, uint64_t sysUsedKB,
                            std::vector<Measured>& sample, NameCache& names) {
  Frame& f = staged_;
  f.ts = ts;
  f.sysCPU = static_cast<float>(sysCPU);
  f.sysUsedKB = sysUsedKB;
  f.count = 0;

  const auto k = static_cast<std::ptrdiff_t>(std::min(kTopK, sample.size()));
  auto add = [&](const Measured& m) {
    // A process in both top lists is stored once, so count never exceeds kMaxPerFrame.
    for (uint32_t i = 0; i < f.count; ++i)
      if (f.procs[i].pid == m.pid) return;
    RecordedProc& p = f.procs[f.count++];
    p.pid = static_cast<int32_t>(m.pid);
    p.cpu = static_cast<float>(m.cpu);
    p.rssKB =
        static_cast<uint32_t>(std::min<uint64_t>(m.rssKB, std::numeric_limits<uint32_t>::max()));
    const std::string& comm = names.Comm(m.pid);
    const size_t n = std::min(comm.size(), sizeof p.comm - 1);
    std::memcpy(p.comm, comm.data(), n);
    p.comm[n] = '\0';
  };
  // Puts the k largest first in no particular order; the CPU pass then reorders sample again, and
  // the final sort by pid makes the order of the two passes irrelevant.
  std::nth_element(sample.begin(), sample.begin() + k, sample.end(), largerRSS);
  for (auto it = sample.begin(); it != sample.begin() + k; ++it)
    if (it->rssKB > 0) add(*it);
  std::nth_element(sample.begin(), sample.begin() + k, sample.end(), higherCPU);
  for (auto it = sample.begin(); it != sample.begin() + k; ++it)
    if (it->cpu > 0) add(*it);
  std::sort(f.procs.begin(), f.procs.begin() + f.count,
            [](const RecordedProc& a, const RecordedProc& b) { return a.pid < b.pid; });

  std::lock_guard lock(mu_);
  ring_[next_] = f;
  next_ = (next_ + 1) % ring_.size();
  // used_ stops at capacity; after that, next_ always points at the oldest tick.
  used_ = std::min(used_ + 1, ring_.size());
}

std::vector<FlightRecorder::Frame> FlightRecorder::Frames(double from, double to) const {
  std::vector<Frame> out;
  std::lock_guard lock(mu_);
  out.reserve(used_);
  // With 5 slots, next_ 3 and used_ 3, the oldest is slot 0; once full with next_ 2, it is slot 2.
  const size_t oldest = (next_ + ring_.size() - used_) % ring_.size();
  for (size_t i = 0; i < used_; ++i) {
    const Frame& f = ring_[(oldest + i) % ring_.size()];
    if (f.ts > from && f.ts <= to) out.push_back(f);
  }
  return out;
}

// Control characters become \xNN inside quotes, so a newline in a name cannot break a row. For
// example, a,b is written as "a,b".
std::string CSVField(std::string_view s) {
  const bool quote = std::any_of(s.begin(), s.end(), [](char c) {
    return c == ',' || c == '"' || isControl(static_cast<unsigned char>(c));
  });
  if (!quote) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"') {
      out += "\"\"";
    } else if (isControl(u)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", u);
      out += hex;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string HistoryCSV(const std::vector<FlightRecorder::Frame>& frames) {
  std::string out = "time,pid,comm,cpu_pct,rss_kb\n";
  char row[96];
  for (const auto& f : frames) {
    // Floored, so a tick at 12.9 s is written as 12.
    const auto t = static_cast<long long>(std::floor(f.ts));
    std::snprintf(row, sizeof row, "%lld,0,(system),%.1f,%llu\n", t, static_cast<double>(f.sysCPU),
                  static_cast<unsigned long long>(f.sysUsedKB));
    out += row;
    for (uint32_t i = 0; i < f.count; ++i) {
      const RecordedProc& p = f.procs[i];
      std::snprintf(row, sizeof row, "%lld,%d,", t, static_cast<int>(p.pid));
      out += row;
      // strnlen bounds the name to its 16 bytes.
      out += CSVField(std::string_view(p.comm, ::strnlen(p.comm, sizeof p.comm)));
      std::snprintf(row, sizeof row, ",%.1f,%u\n", static_cast<double>(p.cpu),
                    static_cast<unsigned>(p.rssKB));
      out += row;
    }
  }
  return out;
}

}  // namespace vesk::sampler
