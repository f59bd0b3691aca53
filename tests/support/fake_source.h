#pragma once

// A scripted machine for sampler and daemon tests: the test sets what the next
// readings return; handles behave like the real ones (the first reading gives
// RawCPU 0).

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sampler/source.h"

namespace vesk::testing {

struct FakeMachine {
  struct Proc {
    double rawCPU = 0;
    double mem = 0;
    bool fail = false;  // readings fail (the process is gone or unreadable)
    std::string comm;
    std::string cmdline;
    int64_t ppid = 1;
  };

  std::optional<double> sysCPU = 0;  // nothing = the reading fails
  std::optional<double> sysMem = 0;
  bool listingFails = false;
  std::vector<int64_t> listed;  // listing order
  std::map<int64_t, Proc> procs;
  int cpus = 1;
  double readingSec = 1;          // the time a reading after the first covers
  uint64_t memTotalKB = 1 << 20;  // a process's RSS is its mem percent of this

  std::map<int64_t, int> opens;  // Open calls per pid
  int commReads = 0;
  int cmdlineReads = 0;

  // Lists the pid (once) and sets its next readings.
  void set(int64_t pid, double rawCPU, double mem) {
    if (std::find(listed.begin(), listed.end(), pid) == listed.end()) listed.push_back(pid);
    procs[pid].rawCPU = rawCPU;
    procs[pid].mem = mem;
  }
  void unlist(int64_t pid) {
    listed.erase(std::remove(listed.begin(), listed.end(), pid), listed.end());
  }
};

class FakeSource : public sampler::Source {
 public:
  explicit FakeSource(std::shared_ptr<FakeMachine> m) : m_(std::move(m)) {}

  std::optional<double> SystemCPU() override { return m_->sysCPU; }
  std::optional<double> SystemMem() override { return m_->sysMem; }
  uint64_t MemTotalKB() override { return m_->memTotalKB; }
  std::optional<std::vector<int64_t>> Pids() override {
    if (m_->listingFails) return std::nullopt;
    return m_->listed;
  }
  std::unique_ptr<sampler::ProcessHandle> Open(int64_t pid) override {
    ++m_->opens[pid];
    return std::make_unique<Handle>(m_, pid);
  }
  std::string Comm(int64_t pid) override {
    ++m_->commReads;
    auto it = m_->procs.find(pid);
    return it == m_->procs.end() ? "" : it->second.comm;
  }
  std::string Cmdline(int64_t pid) override {
    ++m_->cmdlineReads;
    auto it = m_->procs.find(pid);
    return it == m_->procs.end() ? "" : it->second.cmdline;
  }
  int CPUCount() override { return m_->cpus; }

 private:
  class Handle : public sampler::ProcessHandle {
   public:
    Handle(std::shared_ptr<FakeMachine> m, int64_t pid) : m_(std::move(m)), pid_(pid) {}
    std::optional<sampler::ProcReading> Read() override {
      auto it = m_->procs.find(pid_);
      if (it == m_->procs.end() || it->second.fail) return std::nullopt;
      const double mem = it->second.mem;
      sampler::ProcReading r{first_ ? 0 : it->second.rawCPU, mem,
                             static_cast<uint64_t>(mem / 100 * static_cast<double>(m_->memTotalKB)),
                             first_ ? 0 : m_->readingSec, it->second.ppid};
      first_ = false;
      return r;
    }

   private:
    std::shared_ptr<FakeMachine> m_;
    int64_t pid_;
    bool first_ = true;
  };

  std::shared_ptr<FakeMachine> m_;
};

}  // namespace vesk::testing
