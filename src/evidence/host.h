#pragma once

// Host evidence of an incident: tool outputs, /proc of the suspects, network, I/O,
// threads and gdb backtraces, each written into the incident directory. Each call
// runs on an evidence task thread of its own.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "evidence/paths.h"

namespace vesk::evidence {

// Language-independent evidence. Each collector runs its tools one after another
// through the command runner, frames every outcome, and writes one file (mode 0600)
// into dir; the only error returned is that of writing. The collectors share no
// state and may run concurrently on distinct files.

// system.txt: uptime, free, loadavg, meminfo, vmstat, iostat, sar and the dmesg tail.
Status CollectSystem(const std::string& dir);
// top.txt: the process tree and the topN processes by CPU and by memory.
Status CollectTop(const std::string& dir, int64_t topN);
// proc-<pid>.txt for every pid; tries them all and returns the first write error.
// Files are read from procRoot but always titled /proc/<pid>/...
Status CollectProc(const std::string& dir, const std::vector<int64_t>& pids,
                   const std::string& procRoot = kProcRoot);
// net.txt: socket summary, TCP sockets, interface and TCP counters.
Status CollectNet(const std::string& dir);
// io.txt: I/O by process, then disk I/O of each pid.
Status CollectIO(const std::string& dir, const std::vector<int64_t>& pids);
// threads-<pid>.txt: thread list and per-thread statistics.
Status CollectThreads(const std::string& dir, int64_t pid);
// native-bt-<pid>.txt: pstack output alone, or, when pstack fails, both attempts
// with gdb's backtraces of all threads.
Status CollectNativeBT(const std::string& dir, int64_t pid);

}  // namespace vesk::evidence
