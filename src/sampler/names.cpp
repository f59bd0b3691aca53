/*
 * NameCache keeps the comm and cmdline of tracked pids, reading each lazily once per entry until
 * Forget drops it. Untracked pids are read on every call. OverProc gives both readers one shared
 * procfs source.
 */
#include "sampler/names.h"

#include "sampler/source.h"

namespace vesk::sampler {

NameCache::NameCache(Reader comm, Reader cmdline)
    : readComm_(std::move(comm)), readCmdline_(std::move(cmdline)) {}

std::shared_ptr<NameCache> NameCache::OverProc(const std::string& procRoot) {
  std::shared_ptr<Source> src = NewProcfsSource(procRoot);
  return std::make_shared<NameCache>([src](int64_t pid) { return src->Comm(pid); },
                                     [src](int64_t pid) { return src->Cmdline(pid); });
}

// try_emplace leaves an existing entry and its cached names as they are, so a repeated Track reads
// nothing again.
void NameCache::Track(int64_t pid) { names_.try_emplace(pid); }

void NameCache::Forget(int64_t pid) { names_.erase(pid); }

const std::string& NameCache::Comm(int64_t pid) {
  auto it = names_.find(pid);
  // An untracked pid's name lives in scratch_, so the reference holds only until the next
  // untracked lookup.
  if (it == names_.end()) return scratch_ = readComm_(pid);
  // Whatever the reader returns, even an empty string, is kept.
  if (!it->second.hasComm) {
    it->second.comm = readComm_(pid);
    it->second.hasComm = true;
  }
  return it->second.comm;
}

const std::string& NameCache::Cmdline(int64_t pid) {
  auto it = names_.find(pid);
  if (it == names_.end()) return scratch_ = readCmdline_(pid);
  if (!it->second.hasCmdline) {
    it->second.cmdline = readCmdline_(pid);
    it->second.hasCmdline = true;
  }
  return it->second.cmdline;
}

std::string NameCache::Service(const config::Config& cfg, int64_t pid) {
  // comm is copied because, for an untracked pid, Cmdline overwrites scratch_, the string Comm's
  // reference points to.
  std::string comm = Comm(pid);
  return cfg.ResolveService(comm, Cmdline(pid));
}

}  // namespace vesk::sampler
