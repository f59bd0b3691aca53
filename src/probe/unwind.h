#pragma once

// Offline unwinding in the probe: libdwfl over the suspect's mapped files (the
// descriptors the tracer sent), reading memory only from a thread's copied stack,
// and names for the addresses of each frame: the symbol (bounded demangling), the
// functions DWARF says were inlined there, or "[module]". Separate debug files are
// found only by build-id, through the tracer. Single-threaded, like the probe.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "probe/names.h"
#include "probe/target.h"
#include "probewire/protocol.h"

struct Dwfl;
struct Dwfl_Module;

namespace vesk::probe {

class GoTable;

struct Module {
  probewire::ModuleMsg msg;
  int fd = -1;  // owned by the Unwinder once given
};

// The descriptor of the debug file with this build-id (lower-case hex), or -1.
using DebugFileSource = std::function<int(const std::string& buildId)>;

class Unwinder final : public Symbols {
 public:
  static Result<std::unique_ptr<Unwinder>> Create(int64_t pid, std::vector<Module> modules,
                                                  DebugFileSource debugFiles);
  ~Unwinder() override;
  Unwinder(const Unwinder&) = delete;
  Unwinder& operator=(const Unwinder&) = delete;

  // The program counters of the sample's frames, innermost first, at most maxFrames;
  // return addresses already moved back into their call. Empty when not even the
  // first frame could be taken.
  std::vector<uint64_t> unwind(const probewire::ThreadSample& sample, int maxFrames);
  // The names at pc, innermost first: inlined functions, then the function, or
  // "[module]" for code without a name, "[unknown]" outside every module.
  const std::vector<std::string>& names(uint64_t pc);
  // The module's path that holds pc, or "".
  std::string modulePath(uint64_t pc);

  std::optional<uint64_t> address(std::string_view name) override;

  std::string lastError() const { return lastError_; }

  // Used by libdwfl's callbacks.
  struct State;

 private:
  Unwinder() = default;
  const GoTable* goTable(Dwfl_Module* mod, uint64_t* bias);
  Dwfl* dwfl_ = nullptr;
  std::unique_ptr<State> state_;
  std::string lastError_;
};

}  // namespace vesk::probe
