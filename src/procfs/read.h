#pragma once

// Small readers of /proc on top of the parsers in procfs/parse.h. procRoot is
// "/proc" outside tests. Everything here is reentrant and callable from any thread;
// CpuMeter guards its one reading with a lock of its own.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "procfs/parse.h"

namespace vesk::procfs {

// The whole file, or its first maxBytes; nothing when it cannot be opened or read.
std::optional<std::string> readText(const std::string& path, size_t maxBytes = SIZE_MAX);
// The whole file, or "[no such file]", "[permission denied]", "[error] ...".
std::string readProc(const std::string& path);
// The link target, or "[no such file]" / "[error] ...".
std::string readlinkProc(const std::string& path);
// The link target, "" on any failure.
std::string readlink(const std::string& path);

// <procRoot>/<pid>/<entry>.
std::string pidPath(const std::string& procRoot, int64_t pid, std::string_view entry);
// /proc/<pid>/comm trimmed; "" when unreadable.
std::string readComm(int64_t pid, const std::string& procRoot = "/proc");
// /proc/<pid>/cmdline with NULs as blanks, trimmed; "" when unreadable.
std::string readCmdline(int64_t pid, const std::string& procRoot = "/proc");
// Whether a file whose base name starts with prefix is mapped into pid, by the
// paths of /proc/<pid>/maps (names only: nothing is opened).
bool mapsNames(int64_t pid, const std::string& procRoot, std::string_view prefix);

// The /proc/<pid>/exe link. The kernel marks an executable that was removed or
// replaced after the start with a trailing " (deleted)"; it is taken off the path.
struct ExeLink {
  std::string path;       // "" when unreadable
  bool readable = false;  // the link could be read and was not empty
  bool deleted = false;
};
ExeLink readExe(int64_t pid, const std::string& procRoot = "/proc");

// The numeric entries of procRoot: in directory listing order, or in name order
// (the byte order of the decimal names: 1, 10, 100, 2, ...). Nothing when the
// directory cannot be listed. expect sizes the list ahead.
enum class PidOrder { Listing, Name };
std::optional<std::vector<int64_t>> listPids(const std::string& procRoot,
                                             PidOrder order = PidOrder::Listing, size_t expect = 0);

// The mount table in file order, without pseudo file systems; empty when it cannot
// be read. Real: every type but the fixed skipped set (skippedFsType), so network
// file systems count. DeviceBacked: besides, only types listed with a backing device
// in <procRoot>/filesystems (FUSE subtypes by their kernel type "fuse"; the list is
// not consulted when unreadable) and no device named "none".
enum class MountFilter { Real, DeviceBacked };
std::vector<Mount> readMounts(const std::string& procRoot, MountFilter filter);

// <procRoot>/meminfo; nothing when unreadable.
std::optional<MemInfo> readMeminfo(const std::string& procRoot);
// <procRoot>/loadavg; zeros when unreadable.
LoadAvg readLoadavg(const std::string& procRoot);

// Whole-machine CPU busy percent since the previous reading (idle and iowait are
// not busy). The first reading is taken at construction. Thread-safe.
class CpuMeter {
 public:
  explicit CpuMeter(std::string procRoot);
  // Percent since the previous call (or construction); nothing when /proc/stat
  // cannot be read now or could not be read the previous time.
  std::optional<double> Percent();

 private:
  std::optional<CPUTimes> read() const;

  const std::string procRoot_;
  std::mutex mu_;
  std::optional<CPUTimes> prev_;  // guarded by mu_
};

}  // namespace vesk::procfs
