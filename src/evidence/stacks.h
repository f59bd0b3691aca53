#pragma once

// Stack samples of a running native or Go process taken by the daemon itself, with
// no perf events: each thread is stopped with ptrace, unwound with elfutils' libdwfl
// (CFI from .eh_frame/.debug_frame, frame pointers where there is none; names from
// .symtab, .dynsym and separate debug files) and let go again at once. The samples
// become folded stacks, a flame graph and a summary of the hottest frames; the
// hotspot rule over them is sampledTop. Callable from any thread; one call samples
// one process and shares nothing with other calls (each owns its libdwfl session and
// attaches and detaches every thread itself within one unwinding).

#include <cstdint>
#include <string>

#include "base/result.h"
#include "evidence/flamegraph.h"
#include "model/model.h"

namespace vesk::evidence {

struct StackSampleOptions {
  double seconds = 3;
  int hz = 50;                     // rounds per second over all threads
  int maxThreads = 64;             // threads sampled per round; the rest are left alone
  int maxFrames = 128;             // frames kept per stack, innermost first
  double maxStopPerSampleMs = 10;  // an unwinding taking longer is cut off there
  double maxStopShare = 0.05;      // a thread stopped for longer than this share of
                                   // the duration in total is not sampled again
  std::string procRoot = "/proc";  // only for the exe check; ptrace needs the real pid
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
  std::string note;  // why sampling ended early, or ""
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
Status CollectNativeSamples(const std::string& dir, int64_t pid, int64_t seconds);

}  // namespace vesk::evidence
