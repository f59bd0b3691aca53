#pragma once

// The disks of the report's system overview. Called by the reporter from its own
// thread and from GenerateNow callers; procRoot is "/proc" outside tests.

#include <string>
#include <vector>

#include "procfs/statfs.h"
#include "reporter/render.h"

namespace vesk::reporter {

// Mounted device-backed file systems, in mount-table order, with their usage.
// Pseudo file systems (the "nodev" types of <procRoot>/filesystems) and devices
// named "none" are left out; a mount point whose usage cannot be read, or whose
// statfs has not returned within the prober's time-out, is skipped.
std::vector<DiskUsage> readDiskUsages(const std::string& procRoot, procfs::StatfsProber& prober);

}  // namespace vesk::reporter
