#pragma once

// The hottest code location of a suspect, read from the evidence files of its
// incident.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "evidence/pprof.h"
#include "model/model.h"

namespace vesk::evidence {

// The hottest code location of one suspect, read from the evidence files in the
// incident directory: the pprof CPU profile, else the daemon's own stack samples, else
// the goroutine dump (go, cpu), the heap profile's in-use space, else the allocs
// profile's allocated space (go, mem), the py-spy dump (python), the stack samples,
// else the native backtraces (anything else); for a memory incident of anything else,
// where the memory sits (mem-<pid>.txt) goes into Location: "cache_session_record →
// malloc  [heap] +312 MB in 60 s  sampled 80.0% of 150 stacks". Never fails: without
// usable evidence only Kind is set. The kind is "mem" when incidentKind contains
// "mem", else "cpu". Safe to call from several threads.
model::Hotspot ExtractHotspot(const std::string& dir, int64_t pid, const std::string& lang,
                              const std::string& incidentKind);

// "hotspot(<kind>): <func>[  <location>][  <evidence>]", or "" when neither Func nor
// Location is set.
std::string Line(const model::Hotspot& h);

// The last two components of a slash-separated path; shorter paths unchanged.
std::string shorten(std::string_view path);

// Compiles the fixed patterns (they are compiled once, on first use). An error
// names the pattern that does not compile; the entry calls this at start-up.
Status CheckHotspotPatterns();

// Func of a Go profile whose samples are all inside the runtime (a GC storm, a
// scheduler-bound service): no program function is named as the culprit.
inline constexpr const char* kRuntimeOnly = "[Go runtime only]";

// The single-file readers behind ExtractHotspot.
// A Go profile read in-process (no toolchain): every sample's value of sampleType
// ("cpu", "inuse_space", "alloc_space"; for "cpu" the last type when absent) is
// charged to its innermost frame outside the Go runtime, and the function with the
// largest sum is the hotspot, at its hottest line. Evidence:
// "charged 62.30% = self 12.10% + runtime 50.20%", the function's share of all
// samples split into the samples in its own code and those in runtime code it called.
// A profile without program frames gives Func kRuntimeOnly and an Evidence that says
// so and names the hottest runtime function.
model::Hotspot pprofTop(const std::string& path, const std::string& sampleType,
                        const std::string& kind);
model::Hotspot profileHotspot(const Profile& profile, const std::string& sampleType,
                              const std::string& kind);
// The program frame a goroutine dump (debug=2) points at: the first frame outside
// the Go runtime and net/http/pprof of the first [running] goroutine that has one,
// else of the first [runnable] one; the goroutine writing the dump (any frame in
// runtime/pprof) is passed over. Evidence "running goroutine" or "runnable goroutine".
model::Hotspot goroutineTop(const std::string& path);
// The top frame of the first active thread (or of the first thread) of a py-spy dump.
model::Hotspot pyspyTop(const std::string& path, const std::string& kind);
// The first "#0 ... in <func> (...)" frame of a pstack or gdb backtrace file.
model::Hotspot nativeTop(const std::string& path, const std::string& kind);

}  // namespace vesk::evidence
