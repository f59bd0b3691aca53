#pragma once

// Parsers of the /proc texts that more than one area reads: text in, struct out,
// no I/O. Each takes the whole text of one file (or one line where it says so);
// truncated or garbled text gives zeros, omissions or nothing, never an error.
// Pure functions, callable from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"

namespace vesk::procfs {

// Trims white space and parses an unsigned decimal number; any error gives 0.
uint64_t atou(std::string_view s);
// Trims white space and parses a float; any error, NaN or infinity gives 0.
double atof(std::string_view s);
// The whole text as a hexadecimal number of at most 15 digits; nothing otherwise.
std::optional<int64_t> parseHex(std::string_view s);

// ---- /proc/stat ----

// Tick counters of one cpu line, in file order.
struct CPUTimes {
  uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  uint64_t total() const;  // the eight summed; guest time is already in user
  uint64_t busy() const;   // total without idle and iowait
};

struct SystemStat {
  CPUTimes cpu;
  std::map<std::string, CPUTimes> cores;  // cpu0, cpu1, ...
  uint64_t ctxt = 0;
  uint64_t intr = 0;  // total of all interrupts
};

// Every line; counters that are missing or not numbers are 0.
SystemStat parseStat(std::string_view text);
// Only the leading "cpu " line, read strictly: at least four counters that are
// numbers (later ones stop at the first that is not); nothing otherwise.
std::optional<CPUTimes> parseCPUTotal(std::string_view text);
// Busy share of all ticks between two readings, 0..100; 0 when the total did not
// grow or the busy ticks went backwards. A prev of all zeros measures since boot.
double busyPercent(const CPUTimes& prev, const CPUTimes& cur);

// ---- /proc/meminfo ----

// The fields of /proc/meminfo the daemon uses, in bytes ("kB" values times 1024).
struct MemInfo {
  uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, sreclaimable = 0;
  uint64_t swapTotal = 0, swapFree = 0;
  bool haveTotal = false, haveAvailable = false;
};
MemInfo parseMeminfo(std::string_view text);
// (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal * 100; nothing
// without a MemTotal above 0.
std::optional<double> usedMemPercent(const MemInfo& m);

// ---- /proc/loadavg ----

struct LoadAvg {
  double load1 = 0, load5 = 0, load15 = 0;
  int64_t running = 0, total = 0;  // "running/total" scheduling entities
};
// Fewer than three fields give all zeros.
LoadAvg parseLoadavg(std::string_view text);

// ---- /proc/<pid>/stat ----

struct PidStat {
  char state = 0;
  int64_t ppid = 0;
  uint64_t utime = 0, stime = 0;  // clock ticks
  uint64_t startTime = 0;         // clock ticks since boot
  uint64_t rssPages = 0;
};
// The fields are counted from the last ')', since the name in parentheses may hold
// anything. Nothing when the line is cut short before the rss field.
std::optional<PidStat> parsePidStat(std::string_view text);
// Only the state letter: the first character after the last ')' and the blanks
// behind it; nothing when there is none.
std::optional<char> parsePidState(std::string_view text);

// ---- /proc/net/tcp and tcp6 ----

// One socket line, as views into the text.
struct TCPSocket {
  std::string_view state;  // two hex digits, "01" = established, "0A" = listening
  std::string_view local;  // the local address as printed: "0100007F:1F90"
  int64_t remPort = -1;    // -1 when the remote address has no hexadecimal port
  std::string_view inode;  // empty when the line is too short to hold it
};
// Calls f(socket) for every line with at least four fields that is not the header.
template <class F>
void eachTCPSocket(std::string_view text, F f) {
  std::vector<std::string_view> fields;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, fields);
    if (fields.size() < 4 || fields[0] == "sl") return;
    TCPSocket s;
    s.state = fields[3];
    s.local = fields[1];
    size_t colon = fields[2].rfind(':');
    if (colon != std::string_view::npos)
      s.remPort = parseHex(fields[2].substr(colon + 1)).value_or(-1);
    if (fields.size() >= 10) s.inode = fields[9];
    f(s);
  });
}

// ---- /proc/mounts ----

struct Mount {
  std::string device;
  std::string point;  // the real path: octal escapes such as \040 decoded
  std::string fstype;
};
// Lines with at least three fields, in file order.
std::vector<Mount> parseMounts(std::string_view text);
// Undoes the octal escapes of the mount table (\040 for a blank and the like).
std::string unescapeMountField(std::string_view s);
// The types of /proc/filesystems not marked "nodev": file systems on a backing device.
std::set<std::string, std::less<>> parseDeviceTypes(std::string_view text);
// The kernel's name of a mount table type: "fuse" for "fuse.sshfs".
std::string_view kernelFsType(std::string_view fstype);
// Types that are never reported as disks: pseudo, memory-backed and overlay file
// systems, and read-only images (squashfs, iso9660, erofs, cramfs), which are
// always full.
bool skippedFsType(std::string_view fstype);

}  // namespace vesk::procfs
