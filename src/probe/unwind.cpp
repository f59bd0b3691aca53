/*
 * Turns a captured thread sample (registers plus a copy of its stack) into program counters with
 * libdwfl, then turns counters into function names and symbol names into addresses. Create reports
 * each mapped file as a module and stores a Slot in its userdata, so that findElf can pass libdwfl
 * the descriptor that is already open. It also attaches a thread state whose callbacks see only
 * the sample that unwind sets for the length of one call. names resolves a pc through Go's table,
 * then DWARF inline scopes and the ELF symbol, and caches the newline-joined result per pc.
 * address indexes symbol tables lazily, one module at a time in address order.
 */
#include "probe/unwind.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <span>
#include <unordered_map>

#include "probe/gopclntab.h"
#include "probe/system_libs.h"

namespace vesk::probe {

namespace {

// Cap on entries in State::symbols: once reached, later modules are still counted as indexed but
// add nothing, so a name defined only there is not found.
constexpr size_t kMaxIndexedSymbols = 4u << 20;

// Userdata of one libdwfl module: the mapped file's descriptor until findElf gives it away, and a
// back pointer to the State for the debug-file lookup. Slots are held by unique_ptr so the address
// stored in userdata stays put while the vector grows.
struct Slot {
  Module module;
  Unwinder::State* state = nullptr;
};

}  // namespace

struct Unwinder::State {
  std::vector<std::unique_ptr<Slot>> slots;
  DebugFileSource debugFiles;
  // Non-null only inside unwind: the thread callbacks read registers and stack from it.
  const probewire::ThreadSample* sample = nullptr;
  std::vector<uint64_t> pcs;
  int maxFrames = 128;
  NameCache cache;
  // Buffer that names returns by reference; each call to names overwrites it.
  std::vector<std::string> scratch;
  // Built on the first address call; indexedModules counts how many of these modules have been
  // indexed so far.
  std::optional<std::vector<Dwfl_Module*>> moduleOrder;
  size_t indexedModules = 0;
  // Holds nullopt for modules that are not Go binaries, so a failed parse is not repeated.
  std::unordered_map<Dwfl_Module*, std::optional<GoTable>> goTables;
  // Keys point into libelf's string tables, so they stay valid only while dwfl_ is alive.
  std::unordered_map<std::string_view, uint64_t> symbols;
};

namespace {

// Hands the descriptor over once; a second request for the same module gets -1 because the slot's
// fd is cleared.
int findElf(Dwfl_Module*, void** userdata, const char*, Dwarf_Addr, char** fileName, Elf** elf) {
  auto* slot = static_cast<Slot*>(*userdata);
  *elf = nullptr;
  if (slot == nullptr || slot->module.fd < 0) return -1;
  *fileName = ::strdup(slot->module.msg.path.c_str());
  const int fd = slot->module.fd;
  slot->module.fd = -1;  // libdwfl owns it now
  return fd;
}

// Asks debugFiles for a separate debug file by the lowercase hex build-id. For example, the bytes
// 0x1f 0xa0 give "1fa0". An id longer than 64 bytes, or none at all, means no lookup.
int findDebuginfo(Dwfl_Module* mod, void** userdata, const char*, Dwarf_Addr, const char*,
                  const char*, GElf_Word, char**) {
  auto* slot = static_cast<Slot*>(*userdata);
  if (slot == nullptr || !slot->state->debugFiles) return -1;
  const unsigned char* bits = nullptr;
  GElf_Addr vaddr = 0;
  const int n = dwfl_module_build_id(mod, &bits, &vaddr);
  if (n <= 0 || n > 64) return -1;
  static const char hex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < n; ++i) {
    id += hex[bits[i] >> 4];
    id += hex[bits[i] & 15];
  }
  return slot->state->debugFiles(id);
}

const Dwfl_Callbacks kCallbacks = {
    .find_elf = findElf,
    .find_debuginfo = findDebuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

// Reports exactly one thread, the sample's tid: the second call finds threadArg already set and
// returns 0, which ends the enumeration.
pid_t nextThread(Dwfl*, void* arg, void** threadArg) {
  auto* st = static_cast<Unwinder::State*>(arg);
  if (*threadArg != nullptr || st->sample == nullptr) return 0;
  *threadArg = st;
  return static_cast<pid_t>(st->sample->tid);
}

// Serves reads only from the copied stack; anything outside it fails, which ends the unwind there.
// With a 4096-byte copy, offset 4090 leaves 6 bytes, fewer than the 8 needed, so the read fails.
bool memoryRead(Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void* arg) {
  auto* st = static_cast<Unwinder::State*>(arg);
  const probewire::ThreadSample* s = st->sample;
  if (s == nullptr || addr < s->stackBase) return false;
  const uint64_t off = addr - s->stackBase;
  if (off > s->stack.size() || s->stack.size() - off < sizeof *result) return false;
  std::memcpy(result, s->stack.data() + off, sizeof *result);
  return true;
}

// user_regs_struct (x86-64) to the DWARF register numbers 0..16.
bool setInitialRegisters(Dwfl_Thread* thread, void* arg) {
  auto* st = static_cast<Unwinder::State*>(arg);
  const std::vector<uint64_t>& r = st->sample->regs;
  // The largest index in kFromUser is 19, so fewer entries could not fill every DWARF register.
  if (r.size() < 20) return false;
  // Entry i is the index in sample.regs that feeds DWARF register i: register 0 takes entry 10,
  // and register 7 takes entry 19.
  static const int kFromUser[17] = {10, 12, 11, 5, 13, 14, 4, 19, 9, 8, 7, 6, 3, 2, 1, 0, 16};
  Dwarf_Word regs[17];
  for (int i = 0; i < 17; ++i) regs[i] = r[static_cast<size_t>(kFromUser[i])];
  return dwfl_thread_state_registers(thread, 0, 17, regs);
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    .next_thread = nextThread,
    .get_thread = nullptr,
    .memory_read = memoryRead,
    .set_initial_registers = setInitialRegisters,
    .detach = nullptr,
    .thread_detach = nullptr,
};

// Records each frame's pc and stops once maxFrames are collected; with maxFrames 128, the 128th
// push aborts the walk.
int onFrame(Dwfl_Frame* frame, void* arg) {
  auto* st = static_cast<Unwinder::State*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
  if (!activation && pc > 0) --pc;  // a return address: the call is the byte before it
  st->pcs.push_back(pc);
  return static_cast<int>(st->pcs.size()) >= st->maxFrames ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// Prefers the linkage name, which demangles to the qualified name, over DW_AT_name. The _integrate
// lookups follow abstract origins, so an inlined instance takes its name from the function it came
// from.
std::string dieName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  if (const char* ln = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_linkage_name, &attr)))
    return boundedDemangle(ln);
  if (const char* ln = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_MIPS_linkage_name, &attr)))
    return boundedDemangle(ln);
  if (const char* n = dwarf_formstring(dwarf_attr_integrate(die, DW_AT_name, &attr)))
    return boundedDemangle(n);
  return "";
}

// Newline-separated; names splits the string again, so a name must not contain a newline.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += '\n';
    out += n;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<Unwinder>> Unwinder::Create(int64_t pid, std::vector<Module> modules,
                                                   DebugFileSource debugFiles) {
  using R = Result<std::unique_ptr<Unwinder>>;
  // Each failure return after this point leaves the remaining descriptors in slots, where the
  // destructor closes them.
  std::unique_ptr<Unwinder> u(new Unwinder());
  u->state_ = std::make_unique<State>();
  u->state_->debugFiles = std::move(debugFiles);
  u->dwfl_ = dwfl_begin(&kCallbacks);
  if (u->dwfl_ == nullptr) {
    // No slot exists yet to own the descriptors, so they are closed here.
    for (Module& m : modules) ::close(m.fd);
    return R::Fail(std::string("libdwfl: ") + dwfl_errmsg(-1));
  }
  dwfl_report_begin(u->dwfl_);
  for (Module& m : modules) {
    auto slot = std::make_unique<Slot>();
    slot->module = std::move(m);
    slot->state = u->state_.get();
    Dwfl_Module* mod = dwfl_report_module(u->dwfl_, slot->module.msg.path.c_str(),
                                          slot->module.msg.low, slot->module.msg.high);
    if (mod == nullptr) {
      ::close(slot->module.fd);
      continue;
    }
    void** userdata = nullptr;
    (void)dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    // Lets findElf and findDebuginfo find this module's descriptor and State.
    if (userdata != nullptr) *userdata = slot.get();
    u->state_->slots.push_back(std::move(slot));
  }
  if (dwfl_report_end(u->dwfl_, nullptr, nullptr) != 0)
    return R::Fail(std::string("libdwfl: ") + dwfl_errmsg(-1));
  if (u->state_->slots.empty()) return R::Fail("no mapped file could be opened");
  // libdwfl takes the machine from a module's ELF: the first one that opens.
  Elf* elf = nullptr;
  (void)dwfl_getmodules(
      u->dwfl_,
      [](Dwfl_Module* m, void**, const char*, Dwarf_Addr, void* arg) -> int {
        // dwfl_module_getelf calls findElf, which consumes the slot's descriptor.
        Dwarf_Addr bias = 0;
        Elf* e = dwfl_module_getelf(m, &bias);
        if (e == nullptr) return DWARF_CB_OK;
        *static_cast<Elf**>(arg) = e;
        return DWARF_CB_ABORT;
      },
      &elf, 0);
  if (elf == nullptr) return R::Fail("no mapped file is an ELF file");

  // The State is the callback argument for nextThread, memoryRead and setInitialRegisters.
  if (!dwfl_attach_state(u->dwfl_, elf, static_cast<pid_t>(pid), &kThreadCallbacks,
                         u->state_.get()))
    return R::Fail(std::string("libdwfl attach: ") + dwfl_errmsg(-1));
  return u;
}

// dwfl_end releases the descriptors libdwfl took through findElf; the rest are still in slots and
// are closed here.
Unwinder::~Unwinder() {
  if (dwfl_ != nullptr) dwfl_end(dwfl_);
  if (state_)
    for (auto& slot : state_->slots)
      if (slot->module.fd >= 0) ::close(slot->module.fd);
}

// A partial stack is returned without an error; lastError_ is set only when not a single frame
// came back. A maxFrames below 1 is raised to 1.
std::vector<uint64_t> Unwinder::unwind(const probewire::ThreadSample& sample, int maxFrames) {
  State& st = *state_;
  st.sample = &sample;
  st.pcs.clear();
  st.maxFrames = std::max(1, maxFrames);
  const int rc = dwfl_getthread_frames(dwfl_, static_cast<pid_t>(sample.tid), onFrame, &st);
  if (rc != 0 && st.pcs.empty()) lastError_ = dwfl_errmsg(-1);
  st.sample = nullptr;
  return st.pcs;
}

// The Go function table of a module, when it is a Go binary (it keeps the table
// even when stripped); parsed once per module.
const GoTable* Unwinder::goTable(Dwfl_Module* mod, Dwarf_Addr* bias) {
  State& st = *state_;
  // Called even on a cache hit so that *bias is always filled for the caller.
  Elf* elf = dwfl_module_getelf(mod, bias);
  auto it = st.goTables.find(mod);
  if (it == st.goTables.end()) {
    std::optional<GoTable> table;
    size_t size = 0;
    char* raw = elf != nullptr ? elf_rawfile(elf, &size) : nullptr;
    if (raw != nullptr && size > 0) {
      Result<GoTable> t =
          GoTable::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw), size));
      if (t.ok()) table.emplace(t.value());
    }
    it = st.goTables.emplace(mod, std::move(table)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Order of names: Go's frames when the module has a table; otherwise DWARF inline scopes,
// innermost first, then the ELF symbol. "[module]" is used when nothing matches, and "[unknown]"
// when the pc lies in no module.
const std::vector<std::string>& Unwinder::names(uint64_t pc) {
  State& st = *state_;
  st.scratch.clear();
  const std::string* cached = st.cache.find(pc);
  if (cached == nullptr) {
    std::vector<std::string> out;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
    if (mod == nullptr) {
      out.push_back("[unknown]");
    } else {
      const char* path =
          dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      const std::string module = moduleBase(path != nullptr ? path : "unknown");
      Dwarf_Addr goBias = 0;
      if (const GoTable* go = goTable(mod, &goBias); go != nullptr) {
        // Go's own table names the function and the calls inlined into it.
        for (const GoFrame& f : go->frames(pc - goBias)) out.push_back(f.func);
      }
      const bool system = isSystemLibrary(module);
      if (out.empty()) {
        Dwarf_Addr bias = 0;
        // Inlined calls from DWARF only for the program's own code: a system
        // library's debug file (libc6-dbg) costs tens of milliseconds to inflate.
        if (Dwarf_Die* cu = system ? nullptr : dwfl_module_addrdie(mod, pc, &bias); cu != nullptr) {
          Dwarf_Die* scopes = nullptr;
          const int n = dwarf_getscopes(cu, pc - bias, &scopes);
          for (int i = 0; i < n && i < 64; ++i) {
            if (dwarf_tag(&scopes[i]) != DW_TAG_inlined_subroutine) continue;
            std::string name = dieName(&scopes[i]);
            if (!name.empty()) out.push_back(std::move(name));
          }
          std::free(scopes);
        }
        // Added after the inline scopes, so the outermost function comes last.
        if (const char* sym = dwfl_module_addrname(mod, pc); sym != nullptr && *sym != '\0') {
          // "pthread_rwlock_rdlock@GLIBC_2.2.5": the version of the symbol is no part of its name.
          std::string_view name(sym);
          if (size_t at = name.find('@'); at != std::string_view::npos && at > 0)
            name = name.substr(0, at);
          out.push_back(boundedDemangle(name));
        }
      }
      if (out.empty()) {
        out.push_back("[" + module + "]");
      } else if (system) {
        // Marked so that the hotspot can put the program's own caller in front.
        for (std::string& name : out) name += " [" + module + "]";
      }
    }
    cached = &st.cache.put(pc, join(out));
  }
  // Splits on '\n': "a\nb" gives "a" and "b", and an empty string still gives one empty name,
  // because the loop runs while pos <= size.
  size_t pos = 0;
  while (pos <= cached->size()) {
    size_t nl = cached->find('\n', pos);
    if (nl == std::string::npos) nl = cached->size();
    st.scratch.emplace_back(cached->substr(pos, nl - pos));
    pos = nl + 1;
  }
  return st.scratch;
}

// Returns an empty string when pc lies in no reported module.
std::string Unwinder::modulePath(uint64_t pc) {
  Dwfl_Module* mod = dwfl_addrmodule(dwfl_, pc);
  if (mod == nullptr) return "";
  const char* m =
      dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return m != nullptr ? m : "";
}

// Returns the first address found for a name. Because emplace keeps an existing key, a name in a
// lower module hides the same name in a higher one.
std::optional<uint64_t> Unwinder::address(std::string_view name) {
  State& st = *state_;
  if (!st.moduleOrder) {
    st.moduleOrder.emplace();
    (void)dwfl_getmodules(
        dwfl_,
        [](Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void* arg) -> int {
          static_cast<std::vector<Dwfl_Module*>*>(arg)->push_back(mod);
          return DWARF_CB_OK;
        },
        &*st.moduleOrder, 0);
    // libdwfl lists the last reported first: put them back in address order, where
    // the program comes before the libraries the loader mapped above it.
    auto low = [](Dwfl_Module* m) {
      Dwarf_Addr start = 0;
      (void)dwfl_module_info(m, nullptr, &start, nullptr, nullptr, nullptr, nullptr, nullptr);
      return start;
    };
    std::stable_sort(st.moduleOrder->begin(), st.moduleOrder->end(),
                     [&](Dwfl_Module* a, Dwfl_Module* b) { return low(a) < low(b); });
  }
  // The modules' symbols are indexed in address order, one module
  // at a time until the name is found: the first definition of a name wins, and a
  // name in the program itself costs no library's symbol table. The names stay in
  // libelf's string tables.
  for (;;) {
    if (auto it = st.symbols.find(name); it != st.symbols.end()) return it->second;
    // Once every module is indexed, a miss is final and later lookups cost only the hash probe.
    if (st.indexedModules >= st.moduleOrder->size()) return std::nullopt;
    Dwfl_Module* mod = (*st.moduleOrder)[st.indexedModules++];
    // A module without a symbol table gives n <= 0, and the loop adds nothing.
    const int n = dwfl_module_getsymtab(mod);
    for (int i = 0; i < n && st.symbols.size() < kMaxIndexedSymbols; ++i) {
      GElf_Sym sym;
      GElf_Addr addr = 0;
      const char* nm = dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
      // Undefined entries are skipped so that the program's reference to a library function does
      // not shadow the library's definition.
      if (nm != nullptr && *nm != '\0' && sym.st_shndx != SHN_UNDEF)
        st.symbols.emplace(std::string_view(nm), addr);
    }
  }
}

}  // namespace vesk::probe
