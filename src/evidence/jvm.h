#pragma once

// The Java evidence of a JVM suspect, read by vesk-probe through the JVM's attach
// listener (no agent, no restart) and its hsperfdata counters: thread dumps over
// the sampling time with each thread's CPU between them, the memory counters and
// the heap's own account. Callable from any thread; each call runs its own probe.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "model/model.h"

namespace vesk::evidence {

// Writes java-<pid>.txt (the summary with the hotspot lines, or why there is no
// profile), java-stacks-<pid>.folded and java-flame-<pid>.svg (Java stacks weighted
// by CPU milliseconds), jstack-<pid>.txt (one dump), jvm-memory-<pid>.txt and
// jvm-heap-<pid>.txt.
Status CollectJava(const std::string& dir, int64_t pid, int64_t seconds);

// The hotspot of kind ("cpu" or "mem") that java-<pid>.txt names; only Kind without.
model::Hotspot javaTop(const std::string& path, const std::string& kind);

}  // namespace vesk::evidence
