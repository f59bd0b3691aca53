#pragma once

// Memory and Symbols of a live process for reader tests, read directly by the test
// (which runs as root): process_vm_readv and libdwfl over /proc/<pid>/maps.

#include <elfutils/libdwfl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "probe/target.h"

namespace vesk::probe::testing {

class LiveMemory final : public Memory {
 public:
  explicit LiveMemory(pid_t pid) : pid_(pid) {}
  bool read(uint64_t addr, void* out, size_t n) override {
    if (n == 0) return true;
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    ++reads;
    return ::process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
  }
  int64_t reads = 0;

 private:
  pid_t pid_;
};

class LiveSymbols final : public Symbols {
 public:
  explicit LiveSymbols(pid_t pid) {
    static const Dwfl_Callbacks cb = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                      nullptr, nullptr};
    dwfl_ = dwfl_begin(&cb);
    dwfl_report_begin(dwfl_);
    (void)dwfl_linux_proc_report(dwfl_, pid);
    (void)dwfl_report_end(dwfl_, nullptr, nullptr);
  }
  ~LiveSymbols() override { dwfl_end(dwfl_); }
  LiveSymbols(const LiveSymbols&) = delete;
  LiveSymbols& operator=(const LiveSymbols&) = delete;

  // The symbol holding pc, "" without one.
  std::string nameOf(uint64_t pc) {
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
    const char* nm = mod == nullptr ? nullptr : dwfl_module_addrname(mod, pc);
    return nm == nullptr ? std::string() : std::string(nm);
  }

  std::optional<uint64_t> address(std::string_view name) override {
    if (!indexed_) index();
    auto it = symbols_.find(std::string(name));
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Every defined symbol of every module once, the first module to define a name
  // winning.
  void index() {
    indexed_ = true;
    (void)dwfl_getmodules(
        dwfl_,
        [](Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) -> int {
          auto* symbols = static_cast<std::unordered_map<std::string, uint64_t>*>(arg);
          int n = dwfl_module_getsymtab(mod);
          for (int i = 0; i < n; ++i) {
            GElf_Sym sym;
            GElf_Addr addr = 0;
            const char* nm =
                dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
            if (nm != nullptr && sym.st_shndx != SHN_UNDEF) symbols->try_emplace(nm, addr);
          }
          return DWARF_CB_OK;
        },
        &symbols_, 0);
  }

  Dwfl* dwfl_ = nullptr;
  bool indexed_ = false;
  std::unordered_map<std::string, uint64_t> symbols_;
};

// A thread stopped once: its registers and the stack copied from its stack pointer.
struct ThreadSnapshot {
  uint64_t pc = 0, sp = 0, fp = 0;
  std::vector<uint8_t> stack;
};

// Stops thread tid with PTRACE_SEIZE + PTRACE_INTERRUPT, takes its registers, copies
// up to stackBytes from its stack pointer (page by page, so the copy ends where the
// mapping does) and detaches at once. nullopt when the thread cannot be stopped.
inline std::optional<ThreadSnapshot> snapshotThread(pid_t tid, size_t stackBytes = 64u << 10) {
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return std::nullopt;
  std::optional<ThreadSnapshot> out;
  int status = 0;
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
      ::waitpid(tid, &status, __WALL) == tid && WIFSTOPPED(status)) {
    user_regs_struct regs{};
    if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
      ThreadSnapshot snap;
      snap.pc = regs.rip;
      snap.sp = regs.rsp;
      snap.fp = regs.rbp;
      snap.stack.resize(stackBytes);
      const uint64_t page = 4096;
      size_t got = 0;
      while (got < stackBytes) {
        const uint64_t at = snap.sp + got;
        const size_t n = std::min<size_t>(stackBytes - got, page - at % page);
        iovec local{snap.stack.data() + got, n};
        iovec remote{reinterpret_cast<void*>(at), n};
        if (::process_vm_readv(tid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(n)) break;
        got += n;
      }
      snap.stack.resize(got);
      out = std::move(snap);
    }
  }
  (void)::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);  // the thread runs on either way
  return out;
}

}  // namespace vesk::probe::testing
