#pragma once

// The tracer: the root half of vesk-probe. It is started by the daemon for one job
// on one suspect, forks the unprivileged probe, hands it the suspect's mapped files
// (opened through /proc/<pid>/map_files only: regular files whose device and inode
// are those of the mapping) and, for an interpreter, a read-only descriptor of its
// memory, and answers its requests (stack samples, debug files by build-id, thread
// states, perf maps, JVM commands) until the probe sends its result or the
// deadline passes. It parses nothing the suspect wrote: /proc's own text only.
// Every wait has a deadline: a thread that does not stop in time is left alone
// (the kernel lets it go when the tracer exits), and the probe is killed at the
// job's deadline. Single-threaded; one tracer per process.

#include <cstdint>
#include <string>

namespace vesk::probe {

struct Job {
  std::string name;  // "native", "python-dump", "python-samples"
  int64_t pid = 0;
  double seconds = 3;
  int hz = 50;
  std::string procRoot = "/proc";
};

// The names RunTracer accepts.
bool knownJob(const std::string& name);

// Runs the job and writes the probe's result and how it ended to outFd
// (probewire frames). Returns the process exit status for the tracer.
int RunTracer(const Job& job, int outFd);

}  // namespace vesk::probe
