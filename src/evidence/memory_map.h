#pragma once

// Where a process's memory sits, for memory incidents: mem-<pid>.txt holds
// smaps_rollup at the trigger and every mapping of smaps, each classed (brk heap,
// malloc arena, large anonymous mapping, thread stack, file, shared memory), read at
// the start of the collection and again at its end, with the growth in between.
// Reentrant; the collector runs on an evidence task.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "evidence/pprof.h"
#include "model/model.h"
#include "procfs/smaps.h"

namespace vesk::evidence {

enum class MemClass {
  kBrkHeap,
  kMallocArena,
  kLargeAnonymous,
  kThreadStack,
  kFile,
  kShmem,
  kAnonymous
};

// "brk heap", "malloc arena", ...
std::string memClassName(MemClass c);

// The class of each mapping, in the order given (the order of smaps, by address: a
// thread stack is told by the guard page below it, a malloc arena by the reservation
// after it that fills its 64 MiB).
std::vector<MemClass> classifyMappings(const std::vector<procfs::SmapsMapping>& maps);

// The text of mem-<pid>.txt. Its second line is "sits: <where>", where is the
// class that grew most between before and after ("[heap] +312 MB in 60 s"), or,
// when none grew, the one with the most resident memory ("[heap] 312 MB").
std::string renderMemoryMap(int64_t pid, const std::map<std::string, uint64_t>& rollup,
                            const std::vector<procfs::SmapsMapping>& before,
                            const std::vector<procfs::SmapsMapping>& after, int64_t seconds);

// The <where> of a mem-<pid>.txt; "" when the file is missing or has none.
std::string memorySits(const std::string& path);

// Reads smaps_rollup and smaps of pid under procRoot, waits seconds, reads smaps
// again and writes <dir>/mem-<pid>.txt (mode 0600).
Status CollectMemoryMap(const std::string& dir, int64_t pid, int64_t seconds,
                        const std::string& procRoot = "/proc");

// Go: the program function whose in-use heap grew most between two heap profiles of
// one process (each sample charged to its innermost frame outside the runtime), as a
// mem hotspot: Func the function, Location "+312 MB in use in 35 s" (seconds between
// the two reads), Evidence "heap profiles, 61.2% of the growth". Only Kind when
// nothing grew.
model::Hotspot heapGrowthHotspot(const Profile& start, const Profile& end, int64_t seconds);

// Go: downloads the heap profile at the start of the collection into
// go-<pid>-heap-start.pb.gz (the pprof collector takes the other at its end), only
// from the process's own listener, as every pprof download.
Status CollectHeapStart(const std::string& dir, int64_t pid, const std::string& baseURL,
                        const std::string& procRoot = "/proc");

}  // namespace vesk::evidence
