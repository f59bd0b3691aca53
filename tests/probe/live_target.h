#pragma once

// Memory and Symbols of a live process for reader tests, read directly by the test
// (which runs as root): process_vm_readv and libdwfl over /proc/<pid>/maps.

#include <elfutils/libdwfl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstring>
#include <string>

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

  std::optional<uint64_t> address(std::string_view name) override {
    struct Search {
      std::string name;
      std::optional<uint64_t> found;
    } s{std::string(name), std::nullopt};
    (void)dwfl_getmodules(
        dwfl_,
        [](Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) -> int {
          auto* s = static_cast<Search*>(arg);
          int n = dwfl_module_getsymtab(mod);
          for (int i = 0; i < n; ++i) {
            GElf_Sym sym;
            GElf_Addr addr = 0;
            const char* nm =
                dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
            if (nm != nullptr && s->name == nm && sym.st_shndx != SHN_UNDEF) {
              s->found = addr;
              return DWARF_CB_ABORT;
            }
          }
          return DWARF_CB_OK;
        },
        &s, 0);
    return s.found;
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

}  // namespace vesk::probe::testing
