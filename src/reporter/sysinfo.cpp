/*
 * readDiskUsages gathers the device-backed mount points, probes them together through the prober,
 * and turns each answered statfs into a used percentage and free GiB.
 */
#include "reporter/sysinfo.h"

#include "base/round.h"
#include "procfs/read.h"

namespace vesk::reporter {

std::vector<DiskUsage> readDiskUsages(const std::string& procRoot, procfs::StatfsProber& prober) {
  std::vector<std::string> mounts;
  for (procfs::Mount& m : procfs::readMounts(procRoot, procfs::MountFilter::DeviceBacked)) {
    mounts.push_back(std::move(m.point));
  }
  auto measured = prober.Measure(mounts);
  std::vector<DiskUsage> out;
  for (size_t i = 0; i < mounts.size(); ++i) {
    // measured is matched to mounts by index; an empty entry has no answer.
    if (!measured[i]) continue;
    const procfs::FsStats& st = *measured[i];
    // Block counts are in fragment units; bsize stands in when frsize is 0.
    double frsize = static_cast<double>(st.frsize ? st.frsize : st.bsize);
    double used = (static_cast<double>(st.blocks) - static_cast<double>(st.bfree)) * frsize;
    double avail = static_cast<double>(st.bavail) * frsize;
    DiskUsage d;
    d.Mount = mounts[i];
    // Reserved blocks are left out: with 100 blocks, bfree 30 and bavail 20, used is 70 and avail
    // 20, giving 77.8 %; a size of zero gives 0.
    d.Percent = used + avail > 0 ? used / (used + avail) * 100 : 0;
    // Dividing by 2^30 gives GiB, rounded to one decimal.
    d.FreeGB = base::round1(avail / 1073741824.0);
    out.push_back(d);
  }
  return out;
}

}  // namespace vesk::reporter
