// The /proc parsers the metrics collector uses (its own and the shared ones) and
// the rates built on them.
//
// The input is one reading, or two readings separated by a blank line (the
// earlier first); every parser reads both and the rates are taken between them.
#include <cmath>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "metrics/parse.h"
#include "procfs/parse.h"

namespace {

using vesk::fuzz::check;
using namespace vesk::metrics;
using vesk::procfs::CPUTimes;

// NaN fails both comparisons, so pct(NaN) is false. rate has no upper bound but rejects NaN and
// infinities.
bool pct(double v) { return v >= 0 && v <= 100; }
bool rate(double v) { return std::isfinite(v) && v >= 0; }

// Every counter moved forward by less than 2^56, so the totals cannot wrap.
bool forward(const CPUTimes& p, const CPUTimes& c) {
  // Both arrays list the eight counters in the same order, so index i pairs the same field of the
  // two snapshots.
  const uint64_t ps[] = {p.user, p.nice, p.system, p.idle, p.iowait, p.irq, p.softirq, p.steal};
  const uint64_t cs[] = {c.user, c.nice, c.system, c.idle, c.iowait, c.irq, c.softirq, c.steal};
  // Each delta must be non-negative and both values below 2^56. Eight such values sum below 2^59,
  // so no total can overflow uint64.
  for (int i = 0; i < 8; ++i)
    if (cs[i] < ps[i] || cs[i] >= (uint64_t(1) << 56) || ps[i] >= (uint64_t(1) << 56)) return false;
  return true;
}

void checkCPU(const CPUTimes& prev, const CPUTimes& cur) {
  // Even with counters that went backwards, every share must be finite and non-negative, and Used
  // must stay within 0..100.
  CPUStats s = cpuPercent(prev, cur);
  const double shares[] = {s.User, s.Nice, s.System, s.Idle, s.Iowait, s.IRQ, s.SoftIRQ, s.Steal};
  for (double v : shares) check(rate(v));
  check(pct(s.Used));
  if (forward(prev, cur)) {
    double sum = 0;
    for (double v : shares) {
      check(pct(v));
      sum += v;
    }
    // Each share is rounded to two decimals: the sum stays near 100 (or is the
    // idle 100 of an interval without ticks).
    check(std::fabs(sum - 100) <= 0.05);
  }
  // A zero-length interval must read as fully idle: Idle 100, Used 0, User 0.
  CPUStats same = cpuPercent(cur, cur);
  check(same.Idle == 100 && same.Used == 0 && same.User == 0);
}

void checkMem(const vesk::procfs::MemInfo& mi) {
  MemStats m = buildMem(mi);
  // Used bytes must never exceed total bytes, whatever fields the fuzzed meminfo lacks or
  // contradicts.
  check(m.UsedBytes <= m.TotalBytes);
  check(pct(m.UsedPct));
  check(rate(m.AvailablePct));
  SwapStats s = buildSwap(mi);
  check(s.UsedBytes <= s.TotalBytes);
  check(pct(s.UsedPct));
  if (auto used = vesk::procfs::usedMemPercent(mi)) check(std::isfinite(*used));
}

void checkDisk(const std::string& name, const DiskRaw& p, const DiskRaw& c, double dt) {
  // Each rate is checked both against a real previous reading and against a zeroed DiskRaw, which
  // the caller passes for a device new in the second reading.
  DiskIO d = buildDiskIO(name, p, c, dt);
  check(d.Device == name);
  check(rate(d.ReadsPerSec) && rate(d.WritesPerSec) && rate(d.ReadKBPerSec) &&
        rate(d.WriteKBPerSec) && rate(d.AwaitMs));
  check(pct(d.UtilPct));
}

void checkNet(const std::string& name, const NetRaw& p, const NetRaw& c, double dt) {
  NetStat n = buildNet(name, p, c, dt);
  check(n.Iface == name);
  check(rate(n.RxBytesPerSec) && rate(n.TxBytesPerSec) && rate(n.RxPktsPerSec) &&
        rate(n.TxPktsPerSec) && rate(n.RxErrsPerSec) && rate(n.TxErrsPerSec) &&
        rate(n.RxDropPerSec) && rate(n.TxDropPerSec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vesk::fuzz::asText(data, size);
  // Only the first blank line splits the input. For example, "a\n\nb" gives prevText "a\n" and
  // curText "b". With no blank line both readings are the whole input, so every delta is zero.
  size_t blank = in.find("\n\n");
  std::string_view prevText = blank == std::string_view::npos ? in : in.substr(0, blank + 1);
  std::string_view curText = blank == std::string_view::npos ? in : in.substr(blank + 2);
  // An interval of 0.001 .. 65.5 s, as the collector's clock can give.
  double dt = size >= 2 ? (data[0] * 256 + data[1] + 1) / 1000.0 : 1.0;

  vesk::procfs::SystemStat ps = vesk::procfs::parseStat(prevText),
                           cs = vesk::procfs::parseStat(curText);
  checkCPU(ps.cpu, cs.cpu);
  // Per-core names must be "cpu" plus at least one more character. A core is compared only when
  // the earlier reading has it too.
  for (const auto& [name, times] : cs.cores) {
    check(name.size() > 3 && name.compare(0, 3, "cpu") == 0);
    auto it = ps.cores.find(name);
    if (it != ps.cores.end()) checkCPU(it->second, times);
  }
  check(rate(perSec(cs.ctxt, ps.ctxt, dt)) && rate(perSec(cs.intr, ps.intr, dt)));
  // An unchanged counter and a zero interval must both give 0 rather than a division by zero.
  check(perSec(ps.ctxt, ps.ctxt, dt) == 0 && perSec(cs.ctxt, ps.ctxt, 0) == 0);
  double busy = vesk::procfs::busyPercent(ps.cpu, cs.cpu);
  check(pct(busy));
  // A successful parseCPUTotal implies the text opens with the aggregate "cpu " line. Its busy
  // share measured from a zero baseline must stay in range.
  if (auto total = vesk::procfs::parseCPUTotal(curText)) {
    check(curText.substr(0, 4) == "cpu ");
    check(pct(vesk::procfs::busyPercent(CPUTimes{}, *total)));
  }

  checkMem(vesk::procfs::parseMeminfo(curText));
  for (const auto& [key, value] : parseVmstat(curText)) check(!key.empty());

  auto pd = parseDiskstats(prevText), cd = parseDiskstats(curText);
  for (const auto& [name, raw] : cd) {
    // Loop and ram devices must be filtered out by the parser. A device missing from the earlier
    // reading is measured from zero.
    check(name.compare(0, 4, "loop") != 0 && name.compare(0, 3, "ram") != 0);
    auto it = pd.find(name);
    checkDisk(name, it == pd.end() ? DiskRaw{} : it->second, raw, dt);
  }
  auto pn = parseNetDev(prevText), cn = parseNetDev(curText);
  for (const auto& [name, raw] : cn) {
    check(!name.empty() && name != "lo");
    auto it = pn.find(name);
    checkNet(name, it == pn.end() ? NetRaw{} : it->second, raw, dt);
  }

  TCPStats tcp;
  countTCPStates(curText, tcp);
  // The three counted states are subsets of all sockets, so their sum is bounded by Total.
  check(tcp.Established + tcp.TimeWait + tcp.CloseWait <= tcp.Total);
  vesk::procfs::eachTCPSocket(curText, [](const vesk::procfs::TCPSocket& s) {
    check(!s.state.empty() && s.remPort >= -1);
  });

  vesk::procfs::LoadAvg l = vesk::procfs::parseLoadavg(curText);
  check(std::isfinite(l.load1) && std::isfinite(l.load5) && std::isfinite(l.load15));
  (void)parseUptime(curText);
  (void)parseFileNr(curText);
  // The comm field of /proc/<pid>/stat may itself contain ')'. The state is therefore looked for
  // after the last one.
  size_t close = curText.rfind(')');
  auto state = vesk::procfs::parsePidState(curText);
  if (state) {
    check(close != std::string_view::npos && curText.find(*state, close + 1) != std::string::npos);
  }
  if (auto st = vesk::procfs::parsePidStat(curText)) check(close != std::string_view::npos);
  // Each mount's fstype must be non-empty and free of whitespace. Its mount point cannot be longer
  // than the text it came from.
  for (const auto& m : vesk::procfs::parseMounts(curText)) {
    check(!m.fstype.empty() && m.point.size() <= curText.size());
    check(m.fstype.find_first_of(" \t\n") == std::string::npos);
  }
  return 0;
}
