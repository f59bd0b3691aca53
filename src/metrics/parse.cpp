/*
 * Converts the text of /proc files into raw counter maps, then turns two readings of those
 * counters into rounded per-second rates and percentages. The parsers split text with
 * base::eachLine and base::fieldsOf and read numbers with procfs::atou and atof; a line with too
 * few fields is skipped. The build functions take the previous and current readings plus the
 * elapsed seconds dt. A counter that went backwards counts as no change, and a dt that is not
 * positive gives zero rates.
 */
#include "metrics/parse.h"

#include <algorithm>
#include <vector>

#include "base/round.h"
#include "base/strings.h"

namespace vesk::metrics {

using procfs::atof;
using procfs::atou;

namespace {

// The counter difference, 0 when the counter went backwards.
uint64_t delta(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : 0; }

}  // namespace

double round2(double v) { return base::roundNonNeg(v, 2); }

double perSec(uint64_t cur, uint64_t prev, double dt) {
  // !(dt > 0) also rejects a NaN dt. Example: 1200 to 1500 over 2 s gives 150.
  if (cur < prev || !(dt > 0)) return 0;
  return round2(static_cast<double>(cur - prev) / dt);
}

std::map<std::string, uint64_t> parseVmstat(std::string_view text) {
  std::map<std::string, uint64_t> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    // The first field is the name and the second its value; a repeated name keeps the last value.
    if (f.size() >= 2) out[std::string(f[0])] = atou(f[1]);
  });
  return out;
}

std::map<std::string, DiskRaw> parseDiskstats(std::string_view text) {
  std::map<std::string, DiskRaw> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    // Counters are read by position after the major, minor and name columns.
    if (f.size() < 14) return;
    std::string_view name = f[2];
    if (name.starts_with("loop") || name.starts_with("ram")) return;
    DiskRaw d;
    d.rdIOs = atou(f[3]);
    d.rdSectors = atou(f[5]);
    d.rdTicks = atou(f[6]);
    d.wrIOs = atou(f[7]);
    d.wrSectors = atou(f[9]);
    d.wrTicks = atou(f[10]);
    d.ioTicks = atou(f[12]);
    out[std::string(name)] = d;
  });
  return out;
}

std::map<std::string, NetRaw> parseNetDev(std::string_view text) {
  std::map<std::string, NetRaw> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    // Lines without a colon are skipped; the name is the trimmed text before the first colon.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = base::trim(line.substr(0, colon));
    if (name.empty() || name == "lo") return;
    base::fieldsOf(line.substr(colon + 1), f);
    if (f.size() < 16) return;
    NetRaw n;
    // Receive counters are fields 0 to 3 after the colon and transmit counters fields 8 to 11; the
    // fields between are not read.
    n.rxBytes = atou(f[0]);
    n.rxPkts = atou(f[1]);
    n.rxErrs = atou(f[2]);
    n.rxDrop = atou(f[3]);
    n.txBytes = atou(f[8]);
    n.txPkts = atou(f[9]);
    n.txErrs = atou(f[10]);
    n.txDrop = atou(f[11]);
    out[std::string(name)] = n;
  });
  return out;
}

void countTCPStates(std::string_view text, TCPStats& into) {
  // Counts are added rather than assigned, so calling this for tcp and then tcp6 sums both, and
  // into must start at zero. States other than these three count only toward Total.
  procfs::eachTCPSocket(text, [&](const procfs::TCPSocket& s) {
    ++into.Total;
    if (s.state == "01") {
      ++into.Established;
    } else if (s.state == "06") {
      ++into.TimeWait;
    } else if (s.state == "08") {
      ++into.CloseWait;
    }
  });
}

double parseUptime(std::string_view text) {
  std::vector<std::string_view> f;
  base::fieldsOf(text, f);
  return f.empty() ? 0 : atof(f[0]);
}

FileNr parseFileNr(std::string_view text) {
  std::vector<std::string_view> f;
  base::fieldsOf(text, f);
  if (f.size() < 3) return {};
  // Reads the first and third fields as allocated and max; the middle field is not used.
  return {atou(f[0]), atou(f[2])};
}

CPUStats cpuPercent(const procfs::CPUTimes& prev, const procfs::CPUTimes& cur) {
  CPUStats s;
  uint64_t curTotal = cur.total(), prevTotal = prev.total();
  // A total that went backwards (counters reset, a CPU taken offline) is treated
  // like an interval without ticks rather than wrapped around into a huge one.
  if (curTotal <= prevTotal) {
    s.Idle = 100;
    return s;
  }
  double total = static_cast<double>(curTotal - prevTotal);
  // A field whose counter went backwards gets 0 rather than a wrapped value. Example: 200 ticks in
  // total with 150 idle give Idle 75 and Used 25. Shares rounded one by one need not add up to
  // exactly 100.
  auto share = [&](uint64_t c, uint64_t p) {
    return c >= p ? round2(static_cast<double>(c - p) / total * 100) : 0.0;
  };
  s.User = share(cur.user, prev.user);
  s.Nice = share(cur.nice, prev.nice);
  s.System = share(cur.system, prev.system);
  s.Idle = share(cur.idle, prev.idle);
  s.Iowait = share(cur.iowait, prev.iowait);
  s.IRQ = share(cur.irq, prev.irq);
  s.SoftIRQ = share(cur.softirq, prev.softirq);
  s.Steal = share(cur.steal, prev.steal);
  s.Used = round2(100 - s.Idle);
  return s;
}

DiskIO buildDiskIO(const std::string& device, const DiskRaw& prev, const DiskRaw& cur, double dt) {
  DiskIO d;
  d.Device = device;
  if (!(dt > 0)) return d;
  uint64_t rdIOs = delta(cur.rdIOs, prev.rdIOs), wrIOs = delta(cur.wrIOs, prev.wrIOs);
  // Await divides read plus write milliseconds by completed requests: 300 ms over 100 requests
  // gives 3 ms. With no completed requests it stays 0.
  uint64_t ticks = delta(cur.rdTicks, prev.rdTicks) + delta(cur.wrTicks, prev.wrTicks);
  d.ReadsPerSec = round2(static_cast<double>(rdIOs) / dt);
  d.WritesPerSec = round2(static_cast<double>(wrIOs) / dt);
  // Each 512-byte sector counts as 0.5 KB: 2000 sectors over 2 s give 500 KB/s.
  d.ReadKBPerSec = round2(static_cast<double>(delta(cur.rdSectors, prev.rdSectors)) * 0.5 / dt);
  d.WriteKBPerSec = round2(static_cast<double>(delta(cur.wrSectors, prev.wrSectors)) * 0.5 / dt);
  if (rdIOs + wrIOs != 0) {
    d.AwaitMs = round2(static_cast<double>(ticks) / static_cast<double>(rdIOs + wrIOs));
  }
  // Busy milliseconds are divided by the interval in milliseconds: 1500 ms busy in 2 s gives 75%.
  // min caps the result at 100 when busy ticks exceed the measured interval.
  double util = static_cast<double>(delta(cur.ioTicks, prev.ioTicks)) / (1000 * dt) * 100;
  d.UtilPct = round2(std::min(util, 100.0));
  return d;
}

NetStat buildNet(const std::string& iface, const NetRaw& prev, const NetRaw& cur, double dt) {
  NetStat n;
  n.Iface = iface;
  if (!(dt > 0)) return n;
  auto rate = [&](uint64_t c, uint64_t p) { return round2(static_cast<double>(delta(c, p)) / dt); };
  n.RxBytesPerSec = rate(cur.rxBytes, prev.rxBytes);
  n.TxBytesPerSec = rate(cur.txBytes, prev.txBytes);
  n.RxPktsPerSec = rate(cur.rxPkts, prev.rxPkts);
  n.TxPktsPerSec = rate(cur.txPkts, prev.txPkts);
  n.RxErrsPerSec = rate(cur.rxErrs, prev.rxErrs);
  n.TxErrsPerSec = rate(cur.txErrs, prev.txErrs);
  n.RxDropPerSec = rate(cur.rxDrop, prev.rxDrop);
  n.TxDropPerSec = rate(cur.txDrop, prev.txDrop);
  return n;
}

MemStats buildMem(const procfs::MemInfo& mi) {
  MemStats m;
  m.TotalBytes = mi.total;
  m.FreeBytes = mi.free;
  // Without MemAvailable, the fallback estimate is free plus buffers plus cached.
  m.AvailableBytes = mi.haveAvailable ? mi.available : mi.free + mi.buffers + mi.cached;
  // Clamped to 0 rather than wrapping when available exceeds total.
  m.UsedBytes = m.AvailableBytes < m.TotalBytes ? m.TotalBytes - m.AvailableBytes : 0;
  m.BuffCacheBytes = mi.buffers + mi.cached + mi.sreclaimable;
  // Percentages stay 0 for a zero total; Engine::detect checks TotalBytes before trusting
  // AvailablePct.
  if (m.TotalBytes != 0) {
    double total = static_cast<double>(m.TotalBytes);
    m.UsedPct = round2(static_cast<double>(m.UsedBytes) / total * 100);
    m.AvailablePct = round2(static_cast<double>(m.AvailableBytes) / total * 100);
  }
  return m;
}

SwapStats buildSwap(const procfs::MemInfo& mi) {
  SwapStats s;
  s.TotalBytes = mi.swapTotal;
  uint64_t free = mi.swapFree;
  // Clamped to 0 rather than wrapping if free exceeds total.
  s.UsedBytes = free < s.TotalBytes ? s.TotalBytes - free : 0;
  if (s.TotalBytes != 0) {
    s.UsedPct = round2(static_cast<double>(s.UsedBytes) / static_cast<double>(s.TotalBytes) * 100);
  }
  return s;
}

}  // namespace vesk::metrics
