#pragma once

// The names of the processes the sampler tracks, shared by the sampler (which feeds
// them to its per-process hook) and the incident steps (which label suspects with
// their service).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"

namespace vesk::sampler {

// Process name and command line of each tracked pid, read once and kept until the
// pid is forgotten, so a suspect keeps the name it was measured under even after it
// has exited or changed its name. A pid that is not tracked is read every time and
// not kept.
//
// Not thread-safe: used from the one thread that runs the sampling loop (the sampler
// during a tick, the incident steps between ticks).
class NameCache {
 public:
  // Each reader returns "" when the file is unreadable.
  using Reader = std::function<std::string(int64_t pid)>;
  NameCache(Reader comm, Reader cmdline);
  // Reads <procRoot>/<pid>/comm and cmdline.
  static std::shared_ptr<NameCache> OverProc(const std::string& procRoot = "/proc");

  // Keeps the names of pid from now on (idempotent); Forget drops them.
  void Track(int64_t pid);
  void Forget(int64_t pid);

  // The process name trimmed / the command line with NULs as blanks, trimmed.
  const std::string& Comm(int64_t pid);
  const std::string& Cmdline(int64_t pid);
  // The matched service of cfg, else the process name, else "unknown".
  std::string Service(const config::Config& cfg, int64_t pid);

  size_t size() const { return names_.size(); }

 private:
  struct Names {
    bool hasComm = false, hasCmdline = false;
    std::string comm, cmdline;
  };
  Reader readComm_, readCmdline_;
  std::map<int64_t, Names> names_;
  std::string scratch_;  // the answer for an untracked pid
};

}  // namespace vesk::sampler
