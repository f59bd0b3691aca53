/*
 * Reads a Go program's function table from an ELF file held in memory and turns a program counter
 * into Go frames, inlined calls first. Parse checks the ELF identity, keeps up to 64 loadable
 * segments for address-to-offset mapping, and finds the table by section name or, without section
 * headers, by scanning segments for a header that readHeader accepts. It then locates the base of
 * function data (findModuleData, for layouts after Go 1.16) and the Go release (findGoVersion).
 * frames finds the function covering pc (findFunc), walks the inline tree with pcData and
 * funcData, and fills file and line through position, which decodes pc-value tables (pcValue).
 * Reads go through get and uint, which refuse ranges outside the file.
 */
#include "probe/gopclntab.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "probe/names.h"

namespace vesk::probe {

namespace {

constexpr uint32_t kMagic116 = 0xfffffffa;
constexpr uint32_t kMagic118 = 0xfffffff0;
constexpr uint32_t kMagic120 = 0xfffffff1;

// Index of the pcdata table that frames reads to find the inline-tree entry for a pc.
constexpr uint32_t kPcdataInlTreeIndex = 2;
// Index of the funcdata slot holding the inline tree's address.
constexpr uint32_t kFuncdataInlTree = 3;

// Scans for headers and module data stop after this many bytes of segments.
constexpr uint64_t kMaxScan = 512ull << 20;
// A table with more functions than this is taken as damaged.
constexpr uint64_t kMaxFuncs = 16u << 20;

}  // namespace

bool GoTable::get(uint64_t off, void* out, size_t n) const {
  // off is compared first, so off + n is never computed and cannot wrap.
  if (off > file_.size() || n > file_.size() - off) return false;
  std::memcpy(out, file_.data() + off, n);
  return true;
}

// Assembles width bytes (at most 8) in the byte order set by big_; the bytes 01 02 read as 0x0201
// little-endian and 0x0102 big-endian.
std::optional<uint64_t> GoTable::uint(uint64_t off, size_t width) const {
  uint8_t b[8];
  if (width > 8 || !get(off, b, width)) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const size_t at = big_ ? i : width - 1 - i;
    v = (v << 8) | b[at];
  }
  return v;
}

// The first segment whose file-backed part holds vaddr decides; all n bytes must lie in that part
// and in the file, and bytes that exist only in memory map to nothing. With vaddr 0x400000, offset
// 0x1000 and fileSize 0x2000, address 0x401010 maps to offset 0x2010.
std::optional<uint64_t> GoTable::fileOffset(uint64_t vaddr, uint64_t n) const {
  for (const Segment& s : segments_) {
    if (vaddr < s.vaddr || vaddr - s.vaddr >= s.fileSize) continue;
    const uint64_t in = vaddr - s.vaddr;
    if (n > s.fileSize - in) return std::nullopt;
    const uint64_t off = s.offset + in;
    if (off > file_.size() || n > file_.size() - off) return std::nullopt;
    return off;
  }
  return std::nullopt;
}

std::optional<uint64_t> GoTable::wordAt(uint64_t vaddr) const {
  std::optional<uint64_t> off = fileOffset(vaddr, ptrSize_);
  if (!off) return std::nullopt;
  return uint(*off, ptrSize_);
}

// A NUL-terminated name, searched over at most kMaxName + 1 bytes. Without a NUL the first
// kMaxName bytes are kept with "..." appended; an offset past the file gives "?".
std::string GoTable::stringAt(uint64_t off) const {
  if (off >= file_.size()) return "?";
  const size_t room = std::min<uint64_t>(file_.size() - off, kMaxName + 1);
  const char* p = reinterpret_cast<const char*>(file_.data() + off);
  const void* nul = std::memchr(p, 0, room);
  if (nul == nullptr) return printableName(std::string_view(p, std::min(room, kMaxName))) + "...";
  return printableName(std::string_view(p, static_cast<const char*>(nul) - p));
}

Result<GoTable> GoTable::Parse(std::span<const uint8_t> file) {
  GoTable t;
  t.file_ = file;
  uint8_t ident[16];
  if (!t.get(0, ident, sizeof ident) || std::memcmp(ident,
                                                    "\x7f"
                                                    "ELF",
                                                    4) != 0)
    return Result<GoTable>::Fail("not an ELF file");
  // ELF class 1 is 32-bit and 2 is 64-bit; data encoding 2 is big-endian, and every later read
  // follows it.
  const bool is64 = ident[4] == 2;
  if ((ident[4] != 1 && ident[4] != 2) || (ident[5] != 1 && ident[5] != 2))
    return Result<GoTable>::Fail("not an ELF file: unknown class or byte order");
  t.big_ = ident[5] == 2;
  const size_t w = is64 ? 8 : 4;
  // Bytes outside the file read as 0, so a truncated header yields zeros that the checks below
  // refuse or skip.
  auto field = [&](uint64_t off, size_t width) { return t.uint(off, width).value_or(0); };

  // Program headers: where each loaded address lies in the file.
  const uint64_t phoff = field(is64 ? 0x20 : 0x1c, w);
  const uint64_t phentsize = field(is64 ? 0x36 : 0x2a, 2);
  const uint64_t phnum = field(is64 ? 0x38 : 0x2c, 2);
  // An entry size below the standard one would make the fields read below run into the next entry;
  // the program headers are then ignored.
  if (phentsize >= (is64 ? 56u : 32u)) {
    for (uint64_t i = 0; i < phnum; ++i) {
      const uint64_t p = phoff + i * phentsize;
      if (field(p, 4) != 1) continue;  // PT_LOAD
      Segment s;
      s.offset = field(p + (is64 ? 8 : 4), w);
      s.vaddr = field(p + (is64 ? 16 : 8), w);
      s.fileSize = field(p + (is64 ? 32 : 16), w);
      s.memSize = field(p + (is64 ? 40 : 20), w);
      // Bit 2 of the segment flags is the write permission; the table scan and findModuleData use
      // it.
      s.writable = (field(p + (is64 ? 4 : 24), 4) & 2) != 0;
      // A segment starting beyond the file is dropped and fileSize is clipped to what the file
      // holds, so fileOffset never maps past the end. Only the first 64 loadable segments are
      // kept.
      if (s.offset > file.size()) continue;
      s.fileSize = std::min<uint64_t>(s.fileSize, file.size() - s.offset);
      if (t.segments_.size() < 64) t.segments_.push_back(s);
    }
  }

  // Section headers, when present, name the table and the build information.
  std::optional<uint64_t> tabOff, tabSize, buildInfoOff;
  bool haveSections = false;
  const uint64_t shoff = field(is64 ? 0x28 : 0x20, w);
  const uint64_t shentsize = field(is64 ? 0x3a : 0x2e, 2);
  const uint64_t shnum = field(is64 ? 0x3c : 0x30, 2);
  const uint64_t shstrndx = field(is64 ? 0x3e : 0x32, 2);
  // Sections are used only with a non-zero offset, a full-size entry and a string-table index in
  // range; haveSections is set only when the headers begin inside the file.
  if (shoff != 0 && shentsize >= (is64 ? 64u : 40u) && shstrndx < shnum) {
    haveSections = shoff < file.size();
    const uint64_t strs = shoff + shstrndx * shentsize;
    const uint64_t strOff = field(strs + (is64 ? 24 : 16), w);
    const uint64_t strSize = field(strs + (is64 ? 32 : 20), w);
    for (uint64_t i = 0; i < shnum; ++i) {
      const uint64_t s = shoff + i * shentsize;
      const uint64_t name = field(s, 4);
      // The name offset must lie inside both the string table and the file, and strnlen is bounded
      // by both.
      if (name >= strSize || strOff >= file.size() || name >= file.size() - strOff) continue;
      const char* p = reinterpret_cast<const char*>(file.data() + strOff + name);
      const size_t room = std::min<uint64_t>(file.size() - strOff - name, strSize - name);
      const std::string_view n(p, strnlen(p, room));
      const uint64_t type = field(s + 4, 4);
      const uint64_t addr = field(s + (is64 ? 16 : 12), w);
      const uint64_t off = field(s + (is64 ? 24 : 16), w);
      const uint64_t size = field(s + (is64 ? 32 : 20), w);
      if (type == 8) continue;  // SHT_NOBITS: nothing in the file
      // ".data.rel.ro.gopclntab" in position-independent executables.
      if (n == ".gopclntab" || n.ends_with(".rel.ro.gopclntab")) {
        // When several sections match, the last one wins.
        tabOff = off;
        tabSize = size;
        t.tabVaddr_ = addr;
      } else if (n == ".go.buildinfo") {
        buildInfoOff = off;
      } else if (n == ".text") {
        t.textSection_ = addr;
      }
    }
  }

  if (tabOff) {
    // The named table must lie wholly in the file before its header is read.
    if (*tabOff > file.size() || *tabSize > file.size() - *tabOff)
      return Result<GoTable>::Fail("damaged: the function table lies outside the file");
    if (t.tabVaddr_ == 0) {
      // Not loaded at an address: take the address of whatever segment holds it.
      for (const Segment& s : t.segments_)
        if (*tabOff >= s.offset && *tabOff - s.offset < s.fileSize)
          t.tabVaddr_ = s.vaddr + (*tabOff - s.offset);
    }
    if (Status st = t.readHeader(*tabOff, *tabSize); !st.ok()) return Result<GoTable>::Fail(st);
  } else if (haveSections) {
    // Stripping keeps the section headers; a file whose sections name no table has none.
    return Result<GoTable>::Fail("no Go function table");
  } else {
    // No section names it: look for a header that holds together in the loaded
    // segments (read-only ones first; a position-independent executable keeps the
    // table with its relocated data), at the alignment the linker gives it.
    uint64_t scanned = 0;
    std::string lastError = "no Go function table";
    bool found = false;
    std::vector<Segment> order = t.segments_;
    // Read-only segments move to the front and each group keeps its file order.
    std::stable_partition(order.begin(), order.end(), [](const Segment& s) { return !s.writable; });
    for (const Segment& s : order) {
      if (found) continue;
      // Candidates lie at 8-byte steps with at least 64 bytes left in the segment; scanned counts
      // across all segments, so the whole search stops after kMaxScan bytes.
      for (uint64_t in = 0; in + 64 <= s.fileSize && scanned < kMaxScan && !found;
           in += 8, scanned += 8) {
        const uint64_t magic = t.uint(s.offset + in, 4).value_or(0);
        if (magic != kMagic116 && magic != kMagic118 && magic != kMagic120) continue;
        // Set before readHeader so that findModuleData later compares against the accepted
        // candidate's address.
        t.tabVaddr_ = s.vaddr + in;
        Status st = t.readHeader(s.offset + in, s.fileSize - in);
        if (st.ok()) {
          found = true;
        } else {
          // Only the latest rejection is kept and becomes the error when no candidate passes.
          lastError = st.error();
        }
      }
    }
    if (!found) return Result<GoTable>::Fail(lastError);
  }
  if (t.layout_ == Layout::kGo116) {
    t.haveFuncData_ = true;  // function data are absolute addresses
  } else {
    // Without module data funcData returns nothing, so frames gives only the outer function and no
    // inlined ones.
    t.haveFuncData_ = t.findModuleData();
  }
  t.findGoVersion(buildInfoOff);
  return t;
}

// The header is a 4-byte magic, two zero bytes, the pc quantum (1, 2 or 4), the pointer size (4 or
// 8), then 7 words (Go 1.16 layout) or 8 words of that size.
Status GoTable::readHeader(uint64_t tabOff, uint64_t tabSize) {
  const std::optional<uint64_t> magic = uint(tabOff, 4);
  uint8_t small[4];
  if (!magic || tabSize < 8 || !get(tabOff + 4, small, 4))
    return Status::Fail("damaged: the function table is cut");
  if (*magic == kMagic116) {
    layout_ = Layout::kGo116;
  } else if (*magic == kMagic118) {
    layout_ = Layout::kGo118;
  } else if (*magic == kMagic120) {
    layout_ = Layout::kGo120;
  } else {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(*magic));
    return Status::Fail(std::string("unknown function table magic 0x") + hex +
                        " (Go 1.16 to 1.23 are known)");
  }
  if (small[0] != 0 || small[1] != 0 || (small[2] != 1 && small[2] != 2 && small[2] != 4) ||
      (small[3] != 4 && small[3] != 8))
    return Status::Fail("damaged: the function table header is not one Go writes");
  quantum_ = small[2];
  ptrSize_ = small[3];
  const size_t words = layout_ == Layout::kGo116 ? 7 : 8;
  if (tabSize < 8 + words * ptrSize_) return Status::Fail("damaged: the function table is cut");
  uint64_t v[8] = {};
  // Words in order: function count, file count (unused), text start (not in the Go 1.16 layout),
  // then the offsets of the name, compilation-unit, file, pc and function tables.
  for (size_t i = 0; i < words; ++i) v[i] = *uint(tabOff + 8 + i * ptrSize_, ptrSize_);
  size_t i = 0;
  nfunc_ = v[i++];
  i++;  // nfiles
  if (layout_ != Layout::kGo116) textStart_ = v[i++];
  funcnameOff_ = v[i++];
  cuOff_ = v[i++];
  filetabOff_ = v[i++];
  pctabOff_ = v[i++];
  pclnOff_ = v[i++];
  // Count must be 1 to kMaxFuncs.
  if (nfunc_ == 0 || nfunc_ > kMaxFuncs)
    return Status::Fail("damaged: the function table's function count is implausible");
  // Each part's offset must fall inside the table.
  for (uint64_t off : {funcnameOff_, cuOff_, filetabOff_, pctabOff_, pclnOff_})
    if (off >= tabSize) return Status::Fail("damaged: a function table offset points outside it");
  // Entries are two pointer-sized words in the Go 1.16 layout, else two uint32s; nfunc_ + 1
  // entries are needed because the last marks the end of the final function. With 1000 functions
  // of 8 bytes, 8008 bytes must follow pclnOff_.
  const uint64_t entrySize = layout_ == Layout::kGo116 ? 2ull * ptrSize_ : 8;
  if ((nfunc_ + 1) * entrySize > tabSize - pclnOff_)
    return Status::Fail("damaged: the function list runs past the table");
  tabOff_ = tabOff;
  tabEnd_ = tabOff + tabSize;
  // A zero text start falls back to the .text section's address; findModuleData may still fill it
  // while it stays zero.
  if (textStart_ == 0 && layout_ != Layout::kGo116) textStart_ = textSection_;
  // The first function must lie inside the table, as every later one is checked.
  std::optional<Func> first =
      findFunc(layout_ == Layout::kGo116 ? *uint(tabOff_ + pclnOff_, ptrSize_)
                                         : textStart_ + *uint(tabOff_ + pclnOff_, 4));
  if (!first) return Status::Fail("damaged: the first function's record is not in the table");
  return Status::Ok();
}

bool GoTable::findModuleData() {
  // The runtime's module data begin with a pointer to the table's header followed by
  // the slices of its parts; the base of function data comes later, at a slot that
  // depends on the release.
  const uint64_t goFuncSlot = layout_ == Layout::kGo118 ? 38 : 40;
  // Enough room for every slot up to the function-data base.
  const uint64_t span = (goFuncSlot + 1) * ptrSize_;
  uint64_t scanned = 0;
  for (const Segment& s : segments_) {
    if (!s.writable) continue;
    for (uint64_t in = 0; in + span <= s.fileSize && scanned < kMaxScan;
         in += ptrSize_, scanned += ptrSize_) {
      const uint64_t at = s.offset + in;
      // A candidate starts with a pointer-sized word equal to the table's address, at pointer
      // alignment within the segment.
      if (uint(at, ptrSize_).value_or(0) != tabVaddr_) continue;
      auto slot = [&](uint64_t i) { return uint(at + i * ptrSize_, ptrSize_).value_or(0); };
      // The part addresses sit every third word from slot 1, each followed by two more words; all
      // five must match.
      if (slot(1) != tabVaddr_ + funcnameOff_ || slot(4) != tabVaddr_ + cuOff_ ||
          slot(7) != tabVaddr_ + filetabOff_ || slot(10) != tabVaddr_ + pctabOff_ ||
          slot(13) != tabVaddr_ + pclnOff_)
        continue;
      const uint64_t goFunc = slot(goFuncSlot);
      // The first candidate that matches decides: a base outside the file ends the search with
      // false instead of trying later candidates.
      if (!fileOffset(goFunc, 1)) return false;
      goFunc_ = goFunc;
      // Slot 22 supplies the text start only when neither the header nor a .text section gave one.
      if (textStart_ == 0) textStart_ = slot(22);
      return true;
    }
  }
  return false;
}

void GoTable::findGoVersion(std::optional<uint64_t> buildInfoOff) {
  static constexpr char kBuildInfo[] = "\xff Go buildinf:";
  constexpr size_t kLen = sizeof kBuildInfo - 1;
  if (!buildInfoOff) {
    uint64_t scanned = 0;
    for (const Segment& s : segments_) {
      // Without the section the first marker found, at 16-byte steps in writable segments, is
      // used.
      if (!s.writable || buildInfoOff) continue;
      for (uint64_t in = 0; in + 32 <= s.fileSize && scanned < kMaxScan; in += 16, scanned += 16)
        if (std::memcmp(file_.data() + s.offset + in, kBuildInfo, kLen) == 0) {
          buildInfoOff = s.offset + in;
          break;
        }
    }
  }
  uint8_t head[32];
  if (!buildInfoOff || !get(*buildInfoOff, head, sizeof head) ||
      std::memcmp(head, kBuildInfo, kLen) != 0)
    return;
  std::string version;
  // Bit 2 of byte 15 chooses the form: a length-prefixed string at offset 32, or a pointer at
  // offset 16 to a string header.
  if (head[15] & 2) {
    // Go 1.18 and later: the version is written in place, length first.
    uint64_t off = *buildInfoOff + 32, len = 0;
    // The length is a varint of at most five bytes; lengths above 64 are ignored.
    for (int shift = 0; shift < 35; shift += 7) {
      std::optional<uint64_t> b = uint(off++, 1);
      if (!b) return;
      len |= (*b & 0x7f) << shift;
      if ((*b & 0x80) == 0) break;
    }
    if (len > 64 || off > file_.size() || len > file_.size() - off) return;
    version.assign(reinterpret_cast<const char*>(file_.data() + off), len);
  } else {
    // Earlier: a pointer to a string header.
    const uint8_t ptr = head[14];
    if (ptr != 4 && ptr != 8) return;
    // uint reads in big_'s order, so the header's own byte order (bit 1 of byte 15) is used for
    // these reads and big_ is restored before any early return.
    const bool big = big_;
    big_ = (head[15] & 1) != 0;
    std::optional<uint64_t> hdr = uint(*buildInfoOff + 16, ptr);
    std::optional<uint64_t> hdrOff = hdr ? fileOffset(*hdr, 2ull * ptr) : std::nullopt;
    std::optional<uint64_t> data = hdrOff ? uint(*hdrOff, ptr) : std::nullopt;
    std::optional<uint64_t> len = hdrOff ? uint(*hdrOff + ptr, ptr) : std::nullopt;
    big_ = big;
    if (!data || !len || *len > 64) return;
    std::optional<uint64_t> at = fileOffset(*data, *len);
    if (!at) return;
    version.assign(reinterpret_cast<const char*>(file_.data() + *at), *len);
  }
  // "go1.19.8" -> "1.19"
  if (version.rfind("go1.", 0) != 0) return;
  size_t end = 4;
  while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
  if (end == 4) return;
  goVersion_ = version.substr(2, end - 2);
}

std::optional<GoTable::Func> GoTable::findFunc(uint64_t pc) const {
  // Entries in the function list; entryOf(nfunc_) is the end address of the last function.
  const uint64_t ftab = tabOff_ + pclnOff_;
  const bool old = layout_ == Layout::kGo116;
  const uint64_t entrySize = old ? 2ull * ptrSize_ : 8;
  auto entryOf = [&](uint64_t i) -> std::optional<uint64_t> {
    if (old) return uint(ftab + i * entrySize, ptrSize_);
    std::optional<uint64_t> rel = uint(ftab + i * entrySize, 4);
    if (!rel) return std::nullopt;
    return textStart_ + *rel;
  };
  std::optional<uint64_t> lo = entryOf(0), hi = entryOf(nfunc_);
  // A pc below the first entry or at or above the end marker belongs to no function.
  if (!lo || !hi || pc < *lo || pc >= *hi) return std::nullopt;
  // The last entry whose start is at or below pc; a damaged, unsorted list only
  // makes the search land on a function that the checks below refuse.
  uint64_t a = 0, b = nfunc_;
  // Keeps entry(a) <= pc < entry(b); with b - a == 1, a is the candidate.
  while (b - a > 1) {
    const uint64_t mid = a + (b - a) / 2;
    std::optional<uint64_t> e = entryOf(mid);
    if (!e) return std::nullopt;
    if (*e <= pc) {
      a = mid;
    } else {
      b = mid;
    }
  }
  std::optional<uint64_t> entry = entryOf(a), end = entryOf(a + 1);
  std::optional<uint64_t> funcOff =
      uint(ftab + a * entrySize + (old ? ptrSize_ : 4), old ? ptrSize_ : 4);
  if (!entry || !end || !funcOff || pc < *entry || pc >= *end) return std::nullopt;
  // funcOff is relative to the list's start and must stay below the table's end.
  if (*funcOff >= tabEnd_ - (tabOff_ + pclnOff_)) return std::nullopt;
  Func f{tabOff_ + pclnOff_ + *funcOff, *entry, *end};
  // The record must name the same entry as the list.
  std::optional<uint64_t> recorded = uint(f.off, old ? ptrSize_ : 4);
  if (!recorded || (old ? *recorded : textStart_ + *recorded) != f.entry) return std::nullopt;
  return f;
}

// A uint32 field of a _func record by its offset in the Go 1.18 layout; the Go 1.16
// layout has a pointer-sized entry in front.
std::optional<uint32_t> GoTable::funcField(const Func& f, size_t at) const {
  // A pointer-sized entry sits in front in the Go 1.16 layout: with 8-byte pointers, field 24 is
  // read at f.off + 28.
  uint64_t off = f.off + at;
  if (layout_ == Layout::kGo116 && at >= 4) off += ptrSize_ - 4;
  // No field is read past the table's end.
  if (off + 4 > tabEnd_) return std::nullopt;
  std::optional<uint64_t> v = uint(off, 4);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<int64_t> GoTable::pcValue(uint32_t tableOff, uint64_t entry, uint64_t pc) const {
  // An offset of 0 means the function has no such table.
  if (tableOff == 0) return std::nullopt;
  // Pairs of varints: a value delta then a pc delta. The value starts at -1 and the first pair's
  // value delta may be 0; a later zero delta ends the table.
  uint64_t p = tabOff_ + pctabOff_ + tableOff;
  if (p >= tabEnd_) return std::nullopt;
  auto varint = [&](uint32_t* out) {
    uint32_t v = 0;
    // Each varint takes at most five bytes and never reads past the table's end.
    for (int shift = 0; shift < 35; shift += 7) {
      if (p >= tabEnd_) return false;
      const uint8_t b = file_[p++];
      v |= static_cast<uint32_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        *out = v;
        return true;
      }
    }
    return false;
  };
  int64_t value = -1;
  uint64_t at = entry;
  // Every step takes at least two bytes of the table, so the table's size bounds it.
  for (bool first = true;; first = false) {
    uint32_t valueDelta = 0, pcDelta = 0;
    if (!varint(&valueDelta)) return std::nullopt;
    if (valueDelta == 0 && !first) return std::nullopt;  // the end, pc not covered
    // The low bit is the sign: delta 5 gives -3 and delta 4 gives +2.
    const int32_t delta = static_cast<int32_t>(-(valueDelta & 1) ^ (valueDelta >> 1));
    value += delta;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    if (!varint(&pcDelta)) return std::nullopt;
    at += static_cast<uint64_t>(pcDelta) * quantum_;
    // The first range whose end lies beyond pc gives the answer. From entry 0x1000, the pair (22,
    // 8) with quantum 1 makes the value 10 up to 0x1008, so pc 0x1004 yields 10.
    if (pc < at) return value;
  }
}

std::optional<int64_t> GoTable::pcData(const Func& f, uint32_t index, uint64_t pc) const {
  // pcdata offsets follow a fixed part of 40 bytes, or 44 in the Go 1.20 layout; their count is
  // the field at 28.
  const size_t fixed = layout_ == Layout::kGo120 ? 44 : 40;
  std::optional<uint32_t> npcdata = funcField(f, 28);
  if (!npcdata || index >= *npcdata) return std::nullopt;
  std::optional<uint32_t> table = funcField(f, fixed + 4ull * index);
  if (!table) return std::nullopt;
  return pcValue(*table, f.entry, pc);
}

std::optional<uint64_t> GoTable::funcData(const Func& f, uint32_t index) const {
  if (!haveFuncData_) return std::nullopt;
  const size_t fixed = layout_ == Layout::kGo120 ? 44 : 40;
  std::optional<uint32_t> npcdata = funcField(f, 28);
  // nfuncdata is the last byte of this word in memory order; which end of the read value that is
  // depends on big_.
  std::optional<uint32_t> tail = funcField(f, fixed - 4);  // funcID, flag, pad, nfuncdata
  // More than 1024 pcdata tables are taken as damage.
  if (!npcdata || !tail || *npcdata > 1024) return std::nullopt;
  const uint32_t nfuncdata = big_ ? (*tail & 0xff) : (*tail >> 24);
  if (index >= nfuncdata) return std::nullopt;
  if (layout_ != Layout::kGo116) {
    // After the pcdata offsets come uint32 offsets from goFunc_; 0xffffffff marks an empty slot.
    std::optional<uint32_t> off = funcField(f, fixed + 4ull * (*npcdata + index));
    if (!off || *off == 0xffffffffu) return std::nullopt;
    return goFunc_ + *off;
  }
  // Go 1.16-1.17: pointer-sized addresses after the pcdata, aligned to a pointer.
  uint64_t off = f.off + (fixed + ptrSize_ - 4) + 4ull * *npcdata;
  const uint64_t vaddr = tabVaddr_ + (off - tabOff_);
  // Alignment is judged on the virtual address: a value ending in 4 with 8-byte pointers moves the
  // slots 4 bytes on.
  if (ptrSize_ == 8 && (vaddr & 4) != 0) off += 4;
  off += static_cast<uint64_t>(index) * ptrSize_;
  if (off + ptrSize_ > tabEnd_) return std::nullopt;
  std::optional<uint64_t> addr = uint(off, ptrSize_);
  // A zero address means the slot is empty.
  if (!addr || *addr == 0) return std::nullopt;
  return addr;
}

// File and line default to "?" and 0; the line is filled even when the file cannot be found.
void GoTable::position(const Func& f, uint64_t pc, GoFrame* frame) const {
  frame->file = "?";
  frame->line = 0;
  std::optional<uint32_t> pcfile = funcField(f, 20), pcln = funcField(f, 24);
  std::optional<uint32_t> cu = funcField(f, 32);
  if (pcln) {
    std::optional<int64_t> line = pcValue(*pcln, f.entry, pc);
    if (line && *line >= 0) frame->line = static_cast<int>(*line);
  }
  if (!pcfile || !cu) return;
  std::optional<int64_t> fileNo = pcValue(*pcfile, f.entry, pc);
  if (!fileNo || *fileNo < 0) return;
  // The file number indexes the compilation unit's list at field 32: slot cuOff_ + 4 * (cu +
  // fileNo) holds an offset into the file table, 0xffffffff meaning none.
  const uint64_t slot = tabOff_ + cuOff_ + 4 * (static_cast<uint64_t>(*cu) + *fileNo);
  if (slot + 4 > tabEnd_) return;
  std::optional<uint64_t> fileOff = uint(slot, 4);
  if (!fileOff || *fileOff == 0xffffffffu) return;
  const uint64_t name = tabOff_ + filetabOff_ + *fileOff;
  if (name < tabEnd_) frame->file = stringAt(name);
}

std::vector<GoFrame> GoTable::frames(uint64_t pc) const {
  // Innermost frame first, the enclosing function last; empty when pc lies in no function.
  std::vector<GoFrame> out;
  std::optional<Func> f = findFunc(pc);
  if (!f) return out;
  auto nameAt = [&](std::optional<uint64_t> nameOff) -> std::string {
    if (!nameOff) return "?";
    const uint64_t at = tabOff_ + funcnameOff_ + *nameOff;
    return at < tabEnd_ ? stringAt(at) : "?";
  };
  std::optional<uint64_t> inlTree = funcData(*f, kFuncdataInlTree);
  const bool old = layout_ != Layout::kGo120;
  // Inline-tree entries are 20 bytes before the Go 1.20 layout and 16 from it; the name offset and
  // parent pc lie at different places in each.
  const uint64_t callSize = old ? 20 : 16;
  uint64_t at = pc;
  for (int depth = 0; inlTree && depth < kMaxInlineDepth; ++depth) {
    std::optional<int64_t> ix = pcData(*f, kPcdataInlTreeIndex, at);
    // A negative index means pc is not inlined at this level, so the walk stops.
    if (!ix || *ix < 0 || *ix > (1 << 20)) break;
    std::optional<uint64_t> call = fileOffset(*inlTree + *ix * callSize, callSize);
    if (!call) break;
    std::optional<uint64_t> nameOff = uint(*call + (old ? 12 : 4), 4);
    std::optional<uint64_t> parentPc = uint(*call + (old ? 16 : 8), 4);
    if (!parentPc) break;
    GoFrame frame;
    frame.func = nameAt(nameOff);
    frame.inlined = true;
    position(*f, at, &frame);
    out.push_back(std::move(frame));
    // The caller's position is that of an instruction the tree names in it.
    const uint64_t next = f->entry + static_cast<uint32_t>(*parentPc);
    // The parent pc must be non-negative and inside the function; it becomes the pc for the next
    // level, bounded by kMaxInlineDepth.
    if (static_cast<int32_t>(*parentPc) < 0 || next >= f->end) break;
    at = next;
  }
  GoFrame outer;
  // The function's own name comes from the record's field at offset 4, placed at the last pc the
  // walk reached.
  outer.func = nameAt(funcField(*f, 4));
  position(*f, at, &outer);
  out.push_back(std::move(outer));
  return out;
}

}  // namespace vesk::probe
