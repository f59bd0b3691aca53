#pragma once

// The daemon's side of diagnosis: starts vesk-probe (the tracer, as root, with an
// empty environment and no terminal to acquire) for one job on one suspect, reads
// its frames until it ends or its deadline passes, then kills its process group
// (the tracer and the probe; the kernel lets go of any thread still traced) and
// reaps it. Nothing of the suspect is parsed here: the result is the probe's named
// texts, capped. Reentrant; any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "probewire/protocol.h"

namespace vesk::probewire {

// The environment variable that names the vesk-probe executable (tests); without
// it, vesk-probe beside the running executable.
inline constexpr const char* kProbePathVar = "VESK_PROBE";
std::string probePath();

inline constexpr size_t kMaxResultBytes = 32u << 20;

struct ProbeRun {
  Fields fields;      // the probe's result; empty when it sent none
  std::string ended;  // "" when the probe finished its job, else "probe ended: <reason>"
};

// Runs `vesk-probe <args...>`; ends it at the deadline.
ProbeRun RunProbe(const std::vector<std::string>& args, std::chrono::milliseconds deadline);

}  // namespace vesk::probewire
