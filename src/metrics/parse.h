#pragma once

// Parsers of the /proc text files the metrics collector reads, and the rate
// arithmetic over the raw counters. Each parser takes the whole text of one file;
// truncated or garbled text gives zeros and omissions, never an error.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/snapshot.h"

namespace vesk::metrics {

// Tick counters of one /proc/stat cpu line, in file order.
struct CPUTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t total() const;  // the eight summed; guest time is not added
};

struct DiskRaw {
  uint64_t rdIOs = 0, rdSectors = 0, rdTicks = 0;
  uint64_t wrIOs = 0, wrSectors = 0, wrTicks = 0;
  uint64_t ioTicks = 0;  // milliseconds
};

struct NetRaw {
  uint64_t rxBytes = 0, rxPkts = 0, rxErrs = 0, rxDrop = 0;
  uint64_t txBytes = 0, txPkts = 0, txErrs = 0, txDrop = 0;
};

struct StatInfo {
  CPUTimes cpu;
  std::map<std::string, CPUTimes> cores;  // cpu0, cpu1, ...
  uint64_t ctxt = 0;
  uint64_t intr = 0;  // total of all interrupts
};

// Trims white space and parses an unsigned decimal number; any error gives 0.
uint64_t atou(std::string_view s);
// Trims white space and parses a float; any error, NaN or infinity gives 0.
double atof(std::string_view s);
// Half-up rounding to two decimals; 0 for negative values.
double round2(double v);
// (cur - prev) / dt rounded; 0 when the counter went backwards or dt <= 0.
double perSec(uint64_t cur, uint64_t prev, double dt);

StatInfo parseStat(std::string_view text);
// Key to value; values followed by kB are in bytes.
std::map<std::string, uint64_t> parseMeminfo(std::string_view text);
std::map<std::string, uint64_t> parseVmstat(std::string_view text);
// Devices named loop* and ram* are left out.
std::map<std::string, DiskRaw> parseDiskstats(std::string_view text);
// Interfaces other than lo.
std::map<std::string, NetRaw> parseNetDev(std::string_view text);
// Adds the sockets of one /proc/net/tcp or tcp6 text to the counts.
void parseTCPInto(std::string_view text, TCPStats& into);
LoadStats parseLoadavg(std::string_view text);  // NumCPU is left 0
double parseUptime(std::string_view text);
struct FileNr {
  uint64_t allocated = 0;
  uint64_t max = 0;
};
FileNr parseFileNr(std::string_view text);
// The state letter of one /proc/<pid>/stat line: the first character after the
// last ')'; nothing when there is none.
std::optional<char> parseProcState(std::string_view text);

// Shares of the ticks between two readings. No ticks elapsed gives Idle 100.
CPUStats cpuPercent(const CPUTimes& prev, const CPUTimes& cur);
DiskIO buildDiskIO(const std::string& device, const DiskRaw& prev, const DiskRaw& cur, double dt);
NetStat buildNet(const std::string& iface, const NetRaw& prev, const NetRaw& cur, double dt);
MemStats buildMem(const std::map<std::string, uint64_t>& meminfo);
// Sizes only; the paging rates come from /proc/vmstat.
SwapStats buildSwap(const std::map<std::string, uint64_t>& meminfo);

}  // namespace vesk::metrics
