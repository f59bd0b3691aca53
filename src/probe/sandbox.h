#pragma once

// What the probe gives up before it reads a byte of a suspect: every descriptor
// but its socket, root (a uid and gid that own nothing), every capability, the
// right to gain any (no_new_privs), being traced or dumped, and every system call
// but those that compute, map memory and talk over the socket it already has
// (seccomp); its address space and CPU time are limited and its environment is
// empty. Called once, in the freshly forked probe, as root.

#include "base/result.h"

namespace vesk::probe {

// The uid and gid the probe runs as: owned by no file and no other process.
inline constexpr unsigned kProbeId = 4294967294u;     // (uid_t)-2; -1 means "unchanged"
inline constexpr unsigned kFallbackProbeId = 65534u;  // nobody, where the first is not mapped

inline constexpr unsigned long kProbeAddressSpace = 2ul << 30;
inline constexpr unsigned long kProbeCpuSeconds = 60;

// Fails (and the probe must not go on) when any step fails.
Status EnterSandbox(int keepFd);

}  // namespace vesk::probe
