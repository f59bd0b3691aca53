#include "metrics/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/round.h"
#include "base/strings.h"

namespace vesk::metrics {

namespace {

// The counter difference, 0 when the counter went backwards.
uint64_t delta(uint64_t cur, uint64_t prev) { return cur >= prev ? cur - prev : 0; }

CPUTimes parseCPULine(const std::vector<std::string_view>& f) {
  auto at = [&](size_t i) { return i < f.size() ? atou(f[i]) : 0; };
  CPUTimes t;
  t.user = at(1);
  t.nice = at(2);
  t.system = at(3);
  t.idle = at(4);
  t.iowait = at(5);
  t.irq = at(6);
  t.softirq = at(7);
  t.steal = at(8);
  return t;
}

uint64_t getOr0(const std::map<std::string, uint64_t>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

uint64_t CPUTimes::total() const {
  return user + nice + system + idle + iowait + irq + softirq + steal;
}

uint64_t atou(std::string_view s) {
  s = base::trim(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

double atof(std::string_view s) {
  s = base::trim(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return std::isfinite(v) ? v : 0;  // "nan" and "inf" are no measurements
}

double round2(double v) { return base::roundNonNeg(v, 2); }

double perSec(uint64_t cur, uint64_t prev, double dt) {
  if (cur < prev || !(dt > 0)) return 0;
  return round2(static_cast<double>(cur - prev) / dt);
}

StatInfo parseStat(std::string_view text) {
  StatInfo info;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    if (f.empty()) return;
    std::string_view k = f[0];
    if (k == "cpu") {
      info.cpu = parseCPULine(f);
    } else if (k.size() >= 3 && k.substr(0, 3) == "cpu") {
      info.cores[std::string(k)] = parseCPULine(f);
    } else if (k == "ctxt" && f.size() >= 2) {
      info.ctxt = atou(f[1]);
    } else if (k == "intr" && f.size() >= 2) {
      info.intr = atou(f[1]);
    }
  });
  return info;
}

std::map<std::string, uint64_t> parseMeminfo(std::string_view text) {
  std::map<std::string, uint64_t> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    base::fieldsOf(line.substr(colon + 1), f);
    if (f.empty()) return;
    uint64_t v = atou(f[0]);
    if (f.size() >= 2 && f[1] == "kB") v *= 1024;
    out[std::string(base::trim(line.substr(0, colon)))] = v;
  });
  return out;
}

std::map<std::string, uint64_t> parseVmstat(std::string_view text) {
  std::map<std::string, uint64_t> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    if (f.size() >= 2) out[std::string(f[0])] = atou(f[1]);
  });
  return out;
}

std::map<std::string, DiskRaw> parseDiskstats(std::string_view text) {
  std::map<std::string, DiskRaw> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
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
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = base::trim(line.substr(0, colon));
    if (name.empty() || name == "lo") return;
    base::fieldsOf(line.substr(colon + 1), f);
    if (f.size() < 16) return;
    NetRaw n;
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

void parseTCPInto(std::string_view text, TCPStats& into) {
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    if (f.size() < 4 || f[0] == "sl") return;
    ++into.Total;
    if (f[3] == "01") {
      ++into.Established;
    } else if (f[3] == "06") {
      ++into.TimeWait;
    } else if (f[3] == "08") {
      ++into.CloseWait;
    }
  });
}

LoadStats parseLoadavg(std::string_view text) {
  LoadStats l;
  std::vector<std::string_view> f;
  base::fieldsOf(text, f);
  if (f.size() >= 3) {
    l.Load1 = atof(f[0]);
    l.Load5 = atof(f[1]);
    l.Load15 = atof(f[2]);
  }
  if (f.size() >= 4) {
    size_t slash = f[3].find('/');
    if (slash != std::string_view::npos) {
      l.Running = static_cast<int64_t>(atou(f[3].substr(0, slash)));
      l.Total = static_cast<int64_t>(atou(f[3].substr(slash + 1)));
    }
  }
  return l;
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
  return {atou(f[0]), atou(f[2])};
}

std::optional<char> parseProcState(std::string_view text) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 2) return std::nullopt;
  rest = base::trim(rest);
  if (rest.empty()) return std::nullopt;  // only blanks after the name
  return rest.front();
}

CPUStats cpuPercent(const CPUTimes& prev, const CPUTimes& cur) {
  CPUStats s;
  uint64_t curTotal = cur.total(), prevTotal = prev.total();
  // A total that went backwards (counters reset, a CPU taken offline) is treated
  // like an interval without ticks rather than wrapped around into a huge one.
  if (curTotal <= prevTotal) {
    s.Idle = 100;
    return s;
  }
  double total = static_cast<double>(curTotal - prevTotal);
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
  uint64_t ticks = delta(cur.rdTicks, prev.rdTicks) + delta(cur.wrTicks, prev.wrTicks);
  d.ReadsPerSec = round2(static_cast<double>(rdIOs) / dt);
  d.WritesPerSec = round2(static_cast<double>(wrIOs) / dt);
  d.ReadKBPerSec = round2(static_cast<double>(delta(cur.rdSectors, prev.rdSectors)) * 0.5 / dt);
  d.WriteKBPerSec = round2(static_cast<double>(delta(cur.wrSectors, prev.wrSectors)) * 0.5 / dt);
  if (rdIOs + wrIOs != 0) {
    d.AwaitMs = round2(static_cast<double>(ticks) / static_cast<double>(rdIOs + wrIOs));
  }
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

MemStats buildMem(const std::map<std::string, uint64_t>& mi) {
  MemStats m;
  m.TotalBytes = getOr0(mi, "MemTotal");
  uint64_t buffers = getOr0(mi, "Buffers"), cached = getOr0(mi, "Cached");
  m.FreeBytes = getOr0(mi, "MemFree");
  auto avail = mi.find("MemAvailable");
  m.AvailableBytes = avail != mi.end() ? avail->second : m.FreeBytes + buffers + cached;
  m.UsedBytes = m.AvailableBytes < m.TotalBytes ? m.TotalBytes - m.AvailableBytes : 0;
  m.BuffCacheBytes = buffers + cached + getOr0(mi, "SReclaimable");
  if (m.TotalBytes != 0) {
    double total = static_cast<double>(m.TotalBytes);
    m.UsedPct = round2(static_cast<double>(m.UsedBytes) / total * 100);
    m.AvailablePct = round2(static_cast<double>(m.AvailableBytes) / total * 100);
  }
  return m;
}

SwapStats buildSwap(const std::map<std::string, uint64_t>& mi) {
  SwapStats s;
  s.TotalBytes = getOr0(mi, "SwapTotal");
  uint64_t free = getOr0(mi, "SwapFree");
  s.UsedBytes = free < s.TotalBytes ? s.TotalBytes - free : 0;
  if (s.TotalBytes != 0) {
    s.UsedPct = round2(static_cast<double>(s.UsedBytes) / static_cast<double>(s.TotalBytes) * 100);
  }
  return s;
}

}  // namespace vesk::metrics
