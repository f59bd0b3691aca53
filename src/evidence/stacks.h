#pragma once

// Stack samples of a running native or Go process, with no perf events, taken by
// vesk-probe: its tracer stops each running thread with ptrace just long enough to
// copy its registers and a window of its stack, and its unprivileged probe unwinds
// the copies offline with libdwfl (CFI, frame pointers where there is none; names
// from .symtab, .dynsym, DWARF's inlined functions and debug files found by
// build-id). The samples become folded stacks, a flame graph and a summary of the
// hottest frames; the hotspot rules over them are in sampled_hotspot.h. Callable
// from any thread; each call runs its own probe.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "evidence/flamegraph.h"
#include "model/model.h"

namespace vesk::evidence {

// The probe samples at 50 Hz, at most 64 running threads a round, 128 frames a
// stack, and stops no thread for more than 5 % of the time in total.
struct StackSampleOptions {
  double seconds = 3;
  std::string job = "native";      // "node": JavaScript frames named from the heap
  std::string procRoot = "/proc";  // only for the self check; ptrace needs the real pid
};

struct StackSampleStats {
  int64_t rounds = 0;
  int64_t samples = 0;   // stacks taken (one per thread per round)
  int64_t failures = 0;  // unwindings that failed before the first frame
  int64_t idle = 0;      // threads found sleeping, which were not stopped
  int64_t threads = 0;   // distinct threads sampled
  double totalStopMs = 0;
  double maxStopMs = 0;  // the longest single stop of a thread
  double elapsedSec = 0;
  std::string note;        // why sampling ended early, or ""
  std::string probeEnded;  // "probe ended: <reason>" when the probe did not finish, or ""
};

struct StackSamples {
  FoldedStacks stacks;  // root first; a frame is the function name, or "[module]" without one
  StackSampleStats stats;
};

// Samples pid's threads for options.seconds. Fails when pid is this daemon (it would
// stop itself), when its memory map cannot be read or no thread can be attached; a
// target that exits, executes another program or is traced by someone else midway
// ends sampling with what was taken so far and a note.
Result<StackSamples> SampleStacks(int64_t pid, const StackSampleOptions& options);

// Samples pid for seconds and writes native-stacks-<pid>.folded,
// native-flame-<pid>.svg and native-stacks-<pid>.txt (a summary: counts, stop
// times, the hottest frames, or why there are no samples).
// Only threads that are running when their turn comes are stopped and unwound: the
// samples are where CPU time goes, and a sleeping thread is left alone.
Status CollectNativeSamples(const std::string& dir, int64_t pid, int64_t seconds,
                            const std::string& job = "native");

}  // namespace vesk::evidence
