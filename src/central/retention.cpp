/*
 * Expires old directories by their modification time. cutoffOf turns now minus days into a seconds
 * and nanoseconds pair, expiredDir compares a directory's own lstat time with that pair, and
 * removeTree deletes the tree, logging a warning when it cannot. Cleanup applies this to each
 * entry directly in one directory and returns the removed names. CleanupAggregated goes one level
 * deeper, host then date, and counts what it removed, never removing a host directory.
 */
#include "central/retention.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "logging/logging.h"

namespace vesk::central {

namespace {

struct Cutoff {
  int64_t sec;
  int64_t nsec;
};

Cutoff cutoffOf(TimePoint now, int64_t days) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // Integer division truncates toward zero, so a time before the epoch gives a negative remainder.
  // Borrowing one second keeps nsec in [0, 1e9): -1.5 s becomes sec -2, nsec 500000000.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  // The clamp keeps days * 86400 inside int64 range: 1e9 days is 8.64e13 seconds, far from
  // overflow, and negative days push the cutoff into the future.
  days = std::clamp<int64_t>(days, -1000000000, 1000000000);
  return {sec - days * 86400, nsec};
}

// A directory (not a link to one) whose modification time is before the cutoff.
bool expiredDir(const std::string& path, const Cutoff& c) {
  struct stat st {};
  // lstat, not stat, so a symbolic link to a directory is never treated as one and is never
  // removed.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  int64_t sec = st.st_mtim.tv_sec;
  // Strictly before: a directory whose time equals the cutoff to the nanosecond is kept.
  return sec < c.sec || (sec == c.sec && st.st_mtim.tv_nsec < c.nsec);
}

bool isRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Removes the tree; true when it is gone.
bool removeTree(const std::string& path) {
  if (Status err = base::removeAll(path); !err.ok()) {
    logging::Warnf("retention: %v", err.error());
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> Cleanup(const std::string& incidentsDir, int64_t days, TimePoint now) {
  std::vector<std::string> removed;
  if (!base::isDir(incidentsDir)) return removed;
  Cutoff cutoff = cutoffOf(now, days);
  auto names = base::listDir(incidentsDir);
  if (!names) return removed;
  for (const auto& name : *names) {
    std::string path = base::joinPath(incidentsDir, name);
    if (expiredDir(path, cutoff) && removeTree(path)) removed.push_back(name);
  }
  return removed;
}

int64_t CleanupAggregated(const std::string& root, int64_t days, TimePoint now) {
  if (!base::isDir(root)) return 0;
  Cutoff cutoff = cutoffOf(now, days);
  auto hosts = base::listDir(root);
  if (!hosts) return 0;
  int64_t count = 0;
  for (const auto& host : *hosts) {
    std::string hostDir = base::joinPath(root, host);
    if (!isRealDir(hostDir)) continue;
    auto dates = base::listDir(hostDir);
    if (!dates) continue;
    for (const auto& date : *dates) {
      std::string path = base::joinPath(hostDir, date);
      if (expiredDir(path, cutoff) && removeTree(path)) ++count;
    }
  }
  return count;
}

}  // namespace vesk::central
