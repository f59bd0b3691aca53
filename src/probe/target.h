#pragma once

// What a reader inside the probe sees of the process it reads: its memory and where
// its modules' symbols lie. In the probe both are answered by the tracer over the
// probe's socket (every read bounded, a total budget per suspect); in tests they can
// be served from a live process directly. Readers treat every byte as made up by the
// target: pointers may loop, lengths may lie, and any read may fail.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk::probe {

class Memory {
 public:
  virtual ~Memory() = default;
  // Copies n bytes at addr into out. False when any of them cannot be read (not
  // mapped, the target gone, the read budget spent); out is then unspecified.
  virtual bool read(uint64_t addr, void* out, size_t n) = 0;

  bool word(uint64_t addr, uint64_t* out) { return read(addr, out, sizeof *out); }
};

class Symbols {
 public:
  virtual ~Symbols() = default;
  // The run-time address (load bias applied) of the symbol called name in any module
  // of the target, searched in the order the modules are mapped; nullopt without one.
  virtual std::optional<uint64_t> address(std::string_view name) = 0;
};

}  // namespace vesk::probe
