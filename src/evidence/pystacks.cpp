#include "evidence/pystacks.h"

#include <elfutils/libdwfl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "evidence/files.h"
#include "evidence/flamegraph.h"
#include "evidence/hotspot.h"
#include "py311_offsets.h"

namespace vesk::evidence {

namespace {

constexpr int kMaxInterpreters = 8;
constexpr int kMaxThreads = 256;
constexpr int kMaxFrames = 256;
constexpr uint64_t kMaxString = 1024;
constexpr uint64_t kMaxLineTable = 64 * 1024;

class Memory {
 public:
  explicit Memory(int64_t pid) : pid_(static_cast<pid_t>(pid)) {}
  bool read(uint64_t addr, void* out, size_t n) const {
    if (addr == 0) return false;
    iovec local{out, n};
    iovec remote{reinterpret_cast<void*>(addr), n};
    return ::process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(n);
  }
  uint64_t ptr(uint64_t addr) const {
    uint64_t v = 0;
    return read(addr, &v, sizeof v) ? v : 0;
  }

 private:
  pid_t pid_;
};

struct Symbols {
  uint64_t runtime = 0, version = 0;
};

int findSymbols(Dwfl_Module* mod, void**, const char* name, Dwarf_Addr, void* arg) {
  auto* out = static_cast<Symbols*>(arg);
  if (name == nullptr || std::strstr(name, "python") == nullptr) return DWARF_CB_OK;
  int n = dwfl_module_getsymtab(mod);
  for (int i = 0; i < n; ++i) {
    GElf_Sym sym;
    GElf_Addr addr = 0;
    const char* s = dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
    if (s == nullptr) continue;
    if (std::strcmp(s, "_PyRuntime") == 0) out->runtime = addr;
    if (std::strcmp(s, "Py_Version") == 0) out->version = addr;
  }
  return out->runtime != 0 ? DWARF_CB_ABORT : DWARF_CB_OK;
}

Result<Symbols> locate(int64_t pid) {
  static const Dwfl_Callbacks callbacks = {
      .find_elf = dwfl_linux_proc_find_elf,
      .find_debuginfo = dwfl_standard_find_debuginfo,
      .section_address = nullptr,
      .debuginfo_path = nullptr,
  };
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (dwfl == nullptr) return Result<Symbols>::Fail("libdwfl: " + std::string(dwfl_errmsg(-1)));
  dwfl_report_begin(dwfl);
  int rc = dwfl_linux_proc_report(dwfl, static_cast<pid_t>(pid));
  (void)dwfl_report_end(dwfl, nullptr, nullptr);  // a failed report shows as no symbol
  Symbols out;
  if (rc == 0) (void)dwfl_getmodules(dwfl, findSymbols, &out, 0);
  dwfl_end(dwfl);
  if (rc != 0)
    return Result<Symbols>::Fail("read memory map: " +
                                 std::string(std::strerror(rc > 0 ? rc : EINVAL)));
  if (out.runtime == 0) return Result<Symbols>::Fail("no _PyRuntime symbol in a python module");
  return out;
}

// A compact ASCII str object; other strings become "?".
std::string pyString(const Memory& m, uint64_t obj) {
#if VESK_PY311
  uint64_t length = m.ptr(obj + py311::kAsciiLength);
  uint32_t state = 0;
  if (!m.read(obj + py311::kAsciiState, &state, sizeof state)) return "?";
  const bool compact = (state >> 5) & 1, ascii = (state >> 6) & 1;
  if (!compact || !ascii || length == 0 || length > kMaxString) return "?";
  std::string s(length, '\0');
  if (!m.read(obj + py311::kAsciiData, s.data(), length)) return "?";
  return s;
#else
  (void)m;
  (void)obj;
  return "?";
#endif
}

int readVarint(const std::string& t, size_t& i) {
  int shift = 0, v = 0;
  while (i < t.size() && shift < 30) {
    const uint8_t b = static_cast<uint8_t>(t[i++]);
    v |= (b & 63) << shift;
    shift += 6;
    if (!(b & 64)) break;
  }
  return v;
}

int readSignedVarint(const std::string& t, size_t& i) {
  int v = readVarint(t, i);
  return (v & 1) ? -(v >> 1) : (v >> 1);
}

// The line of byte offset addr in a 3.11 location table (the "co_linetable" format).
int lineOf(const std::string& table, int firstLine, int64_t addr) {
  int line = firstLine;
  int64_t offset = 0;
  size_t i = 0;
  while (i < table.size()) {
    const uint8_t first = static_cast<uint8_t>(table[i++]);
    if (!(first & 128)) continue;  // not at an entry: resynchronise
    const int code = (first >> 3) & 15;
    const int64_t length = ((first & 7) + 1) * 2;
    int delta = 0;
    bool known = true;
    if (code == 15) {
      known = false;
    } else if (code == 14) {
      delta = readSignedVarint(table, i);
      (void)readVarint(table, i);
      (void)readVarint(table, i);
      (void)readVarint(table, i);
    } else if (code == 13) {
      delta = readSignedVarint(table, i);
    } else if (code >= 10) {
      delta = code - 10;
      i += 2;
    } else {
      i += 1;
    }
    line += delta;
    if (addr < offset + length) return known ? line : -1;
    offset += length;
  }
  return -1;
}

bool runningTask(int64_t pid, int64_t tid) {
  std::ifstream in("/proc/" + itoa(pid) + "/task/" + itoa(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'R';
}

// The stacks of pid, whose runtime symbols are at sym.
Result<std::vector<PyThreadStack>> readStacks(int64_t pid, const Symbols* sym) {
  using R = Result<std::vector<PyThreadStack>>;
#if !VESK_PY311
  (void)pid;
  (void)sym;
  return R::Fail("built without the CPython 3.11 structure offsets");
#else
  const Memory m(pid);
  if (sym->version != 0) {
    uint32_t v = 0;
    if (!m.read(sym->version, &v, sizeof v)) return R::Fail("cannot read Py_Version");
    if ((v >> 16) != (py311::kVersionHex >> 16))
      return R::Fail(base::sprintf("CPython %d.%d: only 3.11 is known to this reader", v >> 24,
                                   (v >> 16) & 0xff));
  }
  std::vector<PyThreadStack> out;
  uint64_t interp = m.ptr(sym->runtime + py311::kRuntimeInterpretersHead);
  if (interp == 0) return R::Fail("no interpreter (not started or not readable)");
  for (int i = 0; interp != 0 && i < kMaxInterpreters; ++i) {
    uint64_t ts = m.ptr(interp + py311::kInterpThreadsHead);
    for (int t = 0; ts != 0 && t < kMaxThreads; ++t) {
      PyThreadStack th;
      th.tid = static_cast<int64_t>(m.ptr(ts + py311::kThreadNativeId));
      th.running = runningTask(pid, th.tid);
      uint64_t cframe = m.ptr(ts + py311::kThreadCFrame);
      uint64_t frame = cframe != 0 ? m.ptr(cframe + py311::kCFrameCurrentFrame) : 0;
      for (int f = 0; frame != 0 && f < kMaxFrames; ++f) {
        const uint64_t code = m.ptr(frame + py311::kFrameCode);
        if (code == 0) break;
        PyFrame pf;
        pf.func = pyString(m, m.ptr(code + py311::kCodeQualname));
        pf.file = pyString(m, m.ptr(code + py311::kCodeFilename));
        int32_t first = 0;
        (void)m.read(code + py311::kCodeFirstLine, &first, sizeof first);  // 0 when unread
        const uint64_t table = m.ptr(code + py311::kCodeLineTable);
        const uint64_t size = table != 0 ? m.ptr(table + py311::kBytesSize) : 0;
        const uint64_t prev = m.ptr(frame + py311::kFramePrevInstr);
        pf.line = first;
        if (size > 0 && size <= kMaxLineTable && prev >= code + py311::kCodeCode) {
          std::string bytes(size, '\0');
          if (m.read(table + py311::kBytesData, bytes.data(), size)) {
            int line = lineOf(bytes, first, static_cast<int64_t>(prev - (code + py311::kCodeCode)));
            if (line > 0) pf.line = line;
          }
        }
        th.frames.push_back(std::move(pf));
        frame = m.ptr(frame + py311::kFramePrevious);
      }
      out.push_back(std::move(th));
      ts = m.ptr(ts + py311::kThreadNext);
    }
    interp = m.ptr(interp + py311::kInterpNext);
  }
  if (out.empty()) return R::Fail("no Python thread found");
  return out;
#endif
}

}  // namespace

Result<std::vector<PyThreadStack>> ReadPyStacks(int64_t pid) {
  Result<Symbols> sym = locate(pid);
  if (!sym.ok()) return Result<std::vector<PyThreadStack>>::Fail(sym.error());
  return readStacks(pid, &*sym);
}

bool DumpPyStacks(const std::string& dir, int64_t pid, std::string* why) {
  Result<std::vector<PyThreadStack>> r = ReadPyStacks(pid);
  if (!r.ok()) {
    *why = r.error();
    return false;
  }
  std::string text = base::sprintf("Process %d: read by vesk from memory (CPython 3.11)\n\n", pid);
  for (const PyThreadStack& t : *r) {
    text += base::sprintf("Thread %d (%s)\n", t.tid, std::string(t.running ? "active" : "idle"));
    for (const PyFrame& f : t.frames)
      text += base::sprintf("    %s (%s:%d)\n", f.func, f.file, f.line);
    text += "\n";
  }
  if (Status err = writeFile(dir, "pyspy-dump-" + itoa(pid) + ".txt", text); !err.ok()) {
    *why = err.error();
    return false;
  }
  return true;
}

bool SamplePyStacks(const std::string& dir, int64_t pid, int64_t seconds, std::string* why) {
  FoldedStacks stacks;
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(std::max<int64_t>(1, seconds));
  Result<Symbols> sym = locate(pid);  // once: the runtime does not move
  if (!sym.ok()) {
    *why = sym.error();
    return false;
  }
  std::string lastError;
  for (auto next = Clock::now(); next < end; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    Result<std::vector<PyThreadStack>> r = readStacks(pid, &*sym);
    if (!r.ok()) {
      lastError = r.error();
      if (::access(("/proc/" + itoa(pid)).c_str(), F_OK) != 0) break;  // exited
      continue;
    }
    for (const PyThreadStack& t : *r) {
      if (!t.running || t.frames.empty()) continue;
      std::vector<std::string> names;
      for (auto it = t.frames.rbegin(); it != t.frames.rend(); ++it)
        names.push_back(base::sprintf("%s (%s:%d)", it->func, it->file, it->line));
      std::vector<std::string_view> views(names.begin(), names.end());
      stacks.add(views, 1);
    }
  }
  if (stacks.empty()) {
    *why = lastError.empty() ? "no Python thread was running when sampled" : lastError;
    return false;
  }
  const std::string id = itoa(pid);
  Status a = writeFile(dir, "py-stacks-" + id + ".folded", stacks.text());
  FlameGraphOptions fo;
  fo.title = "Python stacks of pid " + id;
  Status b = writeFile(dir, "pyspy-flame-" + id + ".svg", RenderFlameGraph(stacks, fo));
  if (!a.ok() || !b.ok()) {
    *why = !a.ok() ? a.error() : b.error();
    return false;
  }
  return true;
}

}  // namespace vesk::evidence
