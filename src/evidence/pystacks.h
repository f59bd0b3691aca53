#pragma once

// Python stacks of a CPython process (3.10 to 3.13), read by vesk-probe from the
// interpreter's memory (the target is never stopped): the probe walks the
// interpreter's threads and frames unprivileged, every read served and bounded by
// its tracer. Callable from any thread; each call runs its own probe.

#include <cstdint>
#include <string>

namespace vesk::evidence {

// pyspy-dump-<pid>.txt in the usual dump layout ("Thread <tid> (active|idle)", then
// "    <func> (<file>:<line>)" per frame, innermost first). False, with the reason
// in *why, when the stacks cannot be read; nothing is written then.
bool DumpPyStacks(const std::string& dir, int64_t pid, std::string* why);
// Reads the running threads' stacks at 100 Hz for seconds into py-stacks-<pid>.folded
// and pyspy-flame-<pid>.svg. False, with the reason in *why, when nothing could be read.
bool SamplePyStacks(const std::string& dir, int64_t pid, int64_t seconds, std::string* why);

}  // namespace vesk::evidence
