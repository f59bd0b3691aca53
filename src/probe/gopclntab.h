#pragma once

// Go's own function table (.gopclntab) read from an executable's bytes: function
// names, files, lines and the inline tree, for Go binaries without symbols or DWARF
// (stripped with -ldflags=-s -w, as distributions and container images ship them).
// Table layouts of Go 1.16 to 1.23 (header magics 0xfffffffa, 0xfffffff0, 0xfffffff1),
// ELF32/ELF64 of either byte order.
//
// The file is outside input: every offset, count and string is checked against the
// bytes given, every loop is bounded, and a damaged table fails or yields fewer
// frames; nothing aborts. Names are cut at kMaxName bytes (ending in "...") and
// control characters in them are escaped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::probe {

struct GoFrame {
  std::string func, file;
  int line = 0;
  bool inlined = false;  // a call the compiler inlined into the frame after it
};

// Immutable after Parse; const methods may be called from several threads at once.
// Holds a view of the file: the bytes given to Parse must stay alive and unchanged
// while the GoTable (or a copy of it) is in use.
class GoTable {
 public:
  // Parses the table of the ELF image in `file` (the whole file, for example
  // mmapped). Finds .gopclntab by its section header, or, without section headers,
  // the table's header by a search of the loaded segments bounded by their
  // size. The inline tree of Go 1.18 and later also needs the runtime's module data
  // (found in the writable segments); without it frames carry no inlined calls.
  // Fails with the reason: not ELF, no table, unknown magic, damaged.
  static Result<GoTable> Parse(std::span<const uint8_t> file);

  // The frames at pc (an address in the file's own virtual addresses: the caller
  // subtracts the load bias; for a return address pass the address minus one),
  // innermost first: the calls inlined at pc from the inline tree, then the
  // function itself. Empty when pc is in no function. At most kMaxInlineDepth
  // inlined frames.
  std::vector<GoFrame> frames(uint64_t pc) const;

  // "1.19" from the build information, or "" when unknown.
  std::string goVersion() const { return goVersion_; }
  // The number of functions in the table.
  uint64_t functionCount() const { return nfunc_; }
  // Whether inlined calls can be named (the inline tree's base was found).
  bool hasInlineTree() const { return haveFuncData_; }

  static constexpr int kMaxInlineDepth = 64;

 private:
  struct Segment {
    uint64_t vaddr = 0, memSize = 0, offset = 0, fileSize = 0;
    bool writable = false;
  };
  enum class Layout { kGo116, kGo118, kGo120 };

  GoTable() = default;

  // Bounded reads of the file; false or nullopt when out of range.
  bool get(uint64_t off, void* out, size_t n) const;
  std::optional<uint64_t> uint(uint64_t off, size_t width) const;
  std::optional<uint64_t> fileOffset(uint64_t vaddr, uint64_t n) const;
  std::optional<uint64_t> wordAt(uint64_t vaddr) const;

  Status readHeader(uint64_t tabOff, uint64_t tabSize);
  bool findModuleData();
  void findGoVersion(std::optional<uint64_t> buildInfoOff);
  std::string stringAt(uint64_t off) const;  // a NUL-ended name at a file offset

  // The function containing pc: the file offset of its _func and its entry.
  struct Func {
    uint64_t off = 0, entry = 0, end = 0;
  };
  std::optional<Func> findFunc(uint64_t pc) const;
  std::optional<int64_t> pcValue(uint32_t tableOff, uint64_t entry, uint64_t pc) const;
  std::optional<uint32_t> funcField(const Func& f, size_t at) const;
  std::optional<int64_t> pcData(const Func& f, uint32_t index, uint64_t pc) const;
  std::optional<uint64_t> funcData(const Func& f, uint32_t index) const;
  void position(const Func& f, uint64_t pc, GoFrame* frame) const;

  std::span<const uint8_t> file_;
  bool big_ = false;
  std::vector<Segment> segments_;
  Layout layout_ = Layout::kGo120;
  uint8_t ptrSize_ = 8, quantum_ = 1;
  uint64_t tabVaddr_ = 0, tabOff_ = 0, tabEnd_ = 0;  // the table in the file
  uint64_t nfunc_ = 0, textStart_ = 0;
  uint64_t funcnameOff_ = 0, cuOff_ = 0, filetabOff_ = 0, pctabOff_ = 0, pclnOff_ = 0;
  uint64_t goFunc_ = 0;  // Go 1.18+: the base address of function data
  bool haveFuncData_ = false;
  uint64_t textSection_ = 0;  // .text's address, for a header whose text start is unset
  std::string goVersion_;
};

}  // namespace vesk::probe
