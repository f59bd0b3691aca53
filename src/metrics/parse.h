#pragma once

// Parsers of the /proc text files that only the metrics collector reads (the
// shared ones are in procfs/parse.h), and the rate arithmetic over the raw
// counters. Each parser takes the whole text of one file; truncated or garbled
// text gives zeros and omissions, never an error. Pure functions.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/snapshot.h"
#include "procfs/parse.h"

namespace vesk::metrics {

struct DiskRaw {
  uint64_t rdIOs = 0, rdSectors = 0, rdTicks = 0;
  uint64_t wrIOs = 0, wrSectors = 0, wrTicks = 0;
  uint64_t ioTicks = 0;  // milliseconds
};

struct NetRaw {
  uint64_t rxBytes = 0, rxPkts = 0, rxErrs = 0, rxDrop = 0;
  uint64_t txBytes = 0, txPkts = 0, txErrs = 0, txDrop = 0;
};

// Half-up rounding to two decimals; 0 for negative values.
double round2(double v);
// (cur - prev) / dt rounded; 0 when the counter went backwards or dt <= 0.
double perSec(uint64_t cur, uint64_t prev, double dt);

std::map<std::string, uint64_t> parseVmstat(std::string_view text);
// Devices named loop* and ram* are left out.
std::map<std::string, DiskRaw> parseDiskstats(std::string_view text);
// Interfaces other than lo.
std::map<std::string, NetRaw> parseNetDev(std::string_view text);
// Adds the sockets of one /proc/net/tcp or tcp6 text to the counts.
void countTCPStates(std::string_view text, TCPStats& into);
double parseUptime(std::string_view text);
struct FileNr {
  uint64_t allocated = 0;
  uint64_t max = 0;
};
FileNr parseFileNr(std::string_view text);
// Shares of the ticks between two readings. No ticks elapsed gives Idle 100.
CPUStats cpuPercent(const procfs::CPUTimes& prev, const procfs::CPUTimes& cur);
DiskIO buildDiskIO(const std::string& device, const DiskRaw& prev, const DiskRaw& cur, double dt);
NetStat buildNet(const std::string& iface, const NetRaw& prev, const NetRaw& cur, double dt);
MemStats buildMem(const procfs::MemInfo& meminfo);
// Sizes only; the paging rates come from /proc/vmstat.
SwapStats buildSwap(const procfs::MemInfo& meminfo);

}  // namespace vesk::metrics
