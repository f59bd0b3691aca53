#pragma once

// Facts about this host and process: name, usable CPUs, heap settings.

#include <string>

namespace vesk::base {

std::string hostName();  // empty when it cannot be read
int cpuCount();          // CPUs the process may run on, at least 1

// Gives the free memory of every malloc arena back to the system. Large transient
// buffers (a /proc/net/tcp of a busy host, an incident's tool output) would
// otherwise stay resident in the arena of the thread that used them.
void releaseFreeHeap();

// Fixes malloc's mmap and trim thresholds and caps the number of arenas. By default
// both thresholds grow with the largest block freed so far, and after one
// multi-megabyte buffer a thread's arena keeps that much at its top for good, where
// releaseFreeHeap cannot reach it. The daemon's threads are idle nearly all the time,
// so two arenas serve them without contention, where the default of eight per core
// leaves each thread its own partly used arena (about 650 KB more resident).
void useCompactHeap();

}  // namespace vesk::base
