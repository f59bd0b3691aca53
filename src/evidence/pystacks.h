#pragma once

// Python stacks read by the daemon from a CPython process's memory
// (process_vm_readv; the target is never stopped), for the CPython 3.11 of this
// Debian release, whose structure offsets are taken from its own headers at build
// time. Every pointer chain is bounded and every read checked: the memory belongs to
// the target and may change under the reader or be made up. Callable from any
// thread; calls share nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "model/model.h"

namespace vesk::evidence {

struct PyFrame {
  std::string func, file;
  int line = 0;
};
struct PyThreadStack {
  int64_t tid = 0;              // the native thread id
  bool running = false;         // on a CPU (or runnable) when read
  std::vector<PyFrame> frames;  // innermost first
};

// The Python threads of pid with their frames. Fails with the reason when the
// process has no CPython 3.11 runtime the reader knows (another version, no
// _PyRuntime symbol) or its memory cannot be read.
Result<std::vector<PyThreadStack>> ReadPyStacks(int64_t pid);

// pyspy-dump-<pid>.txt in the usual dump layout ("Thread <tid> (active|idle)", then
// "    <func> (<file>:<line>)" per frame, innermost first). False, with the reason
// in *why, when the stacks cannot be read; nothing is written then.
bool DumpPyStacks(const std::string& dir, int64_t pid, std::string* why);
// Reads the running threads' stacks at 100 Hz for seconds into py-stacks-<pid>.folded
// and pyspy-flame-<pid>.svg. False, with the reason in *why, when nothing could be read.
bool SamplePyStacks(const std::string& dir, int64_t pid, int64_t seconds, std::string* why);

}  // namespace vesk::evidence
