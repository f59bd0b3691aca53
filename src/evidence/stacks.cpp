#include "evidence/stacks.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/files.h"
#include "evidence/hotspot.h"
#include "evidence/pprof.h"

namespace vesk::evidence {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// "liblzma.so.5.4.1" -> "liblzma.so.5", the name a loader and a backtrace use.
std::string moduleBase(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string base(slash == std::string_view::npos ? path : path.substr(slash + 1));
  size_t so = base.find(".so.");
  if (so == std::string::npos) return base;
  size_t end = so + 4;
  while (end < base.size() && base[end] >= '0' && base[end] <= '9') ++end;
  return end > so + 4 ? base.substr(0, end) : base;
}

std::string demangle(const char* name) {
  if (name[0] != '_' || name[1] != 'Z') return name;
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

// The identity of the program behind a pid's exe link; changes when it executes another.
std::pair<dev_t, ino_t> exeId(const std::string& procRoot, int64_t pid) {
  struct stat st {};
  if (::stat((procRoot + "/" + itoa(pid) + "/exe").c_str(), &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

// Whether pid names a thread group of this very process (the pid or one of its threads).
bool isSelf(const std::string& procRoot, int64_t pid) {
  if (pid == static_cast<int64_t>(::getpid())) return true;
  std::ifstream in(procRoot + "/" + itoa(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Tgid:", 0) == 0)
      return std::atoll(line.c_str() + 5) == static_cast<int64_t>(::getpid());
  }
  return false;
}

// Whether the thread is running or runnable now ('R' in its stat line).
bool running(const std::string& procRoot, int64_t pid, pid_t tid) {
  std::ifstream in(procRoot + "/" + itoa(pid) + "/task/" + itoa(tid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t paren = line.rfind(')');  // the name may hold anything, even ") R"
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'R';
}

// Loads every module's symbol table and call frame information before any thread is
// stopped, so that the first unwindings do not stop the target while files are read.
int warmModule(Dwfl_Module* mod, void**, const char*, Dwarf_Addr, void*) {
  Dwarf_Addr bias = 0;
  (void)dwfl_module_getsymtab(mod);  // a module without one is named by "[module]"
  if (dwfl_module_eh_cfi(mod, &bias) == nullptr) (void)dwfl_module_dwarf_cfi(mod, &bias);
  return DWARF_CB_OK;
}

struct Session {
  Dwfl* dwfl = nullptr;
  int64_t pid = 0;
  const StackSampleOptions* options = nullptr;
  std::unordered_map<Dwarf_Addr, std::string> names;
  std::map<pid_t, double> stopMs;  // per thread, over the whole run
  StackSamples out;
  std::string lastError;
  int roundThreads = 0;
  int roundOK = 0;

  // Per unwinding.
  std::vector<std::string_view> frames;  // innermost first, views into names
  Clock::time_point started;
  bool cut = false;

  ~Session() {
    if (dwfl != nullptr) dwfl_end(dwfl);
  }

  const std::string& name(Dwarf_Addr pc) {
    auto it = names.find(pc);
    if (it != names.end()) return it->second;
    std::string s;
    Dwfl_Module* mod = dwfl_addrmodule(dwfl, pc);
    if (mod == nullptr) {
      s = "[unknown]";
    } else if (const char* sym = dwfl_module_addrname(mod, pc); sym != nullptr && *sym != '\0') {
      s = demangle(sym);
    } else {
      const char* m =
          dwfl_module_info(mod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
      s = "[" + moduleBase(m != nullptr ? m : "unknown") + "]";
    }
    return names.emplace(pc, std::move(s)).first->second;
  }
};

const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = nullptr,
};

int onFrame(Dwfl_Frame* state, void* arg) {
  auto* s = static_cast<Session*>(arg);
  Dwarf_Addr pc = 0;
  bool activation = false;
  if (!dwfl_frame_pc(state, &pc, &activation)) return DWARF_CB_ABORT;
  if (!activation && pc > 0) --pc;  // a return address: the call is the byte before it
  s->frames.push_back(s->name(pc));
  if (static_cast<int>(s->frames.size()) >= s->options->maxFrames) return DWARF_CB_ABORT;
  if (msSince(s->started) > s->options->maxStopPerSampleMs) {
    s->cut = true;
    return DWARF_CB_ABORT;
  }
  return DWARF_CB_OK;
}

// Seizes the thread and waits until it has stopped (PTRACE_SEIZE sends no signal
// and stops nothing at exec). *signal is the signal it was stopped for when that
// was a signal delivery rather than the interrupt: it must be handed back on detach.
Status stopThread(pid_t tid, int* signal) {
  *signal = 0;
  if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
    return Status::Fail(std::string("ptrace seize: ") + std::strerror(errno));
  if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    const int e = errno;
    (void)::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);  // gone already or not stopped
    return Status::Fail(std::string("ptrace interrupt: ") + std::strerror(e));
  }
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(tid, &status, __WALL);
  } while (w < 0 && errno == EINTR);
  if (w != tid) return Status::Fail(std::string("wait for stop: ") + std::strerror(errno));
  if (!WIFSTOPPED(status)) return Status::Fail(std::string("thread ended"));  // no longer traced
  if ((status >> 16) != PTRACE_EVENT_STOP) *signal = WSTOPSIG(status);
  return Status::Ok();
}

int onThread(Dwfl_Thread* thread, void* arg) {
  auto* s = static_cast<Session*>(arg);
  const pid_t tid = dwfl_thread_tid(thread);
  const double budget = s->options->maxStopShare * s->options->seconds * 1000.0;
  double& used = s->stopMs[tid];
  if (used > budget) return DWARF_CB_OK;  // stopped long enough already
  if (s->roundThreads >= s->options->maxThreads) return DWARF_CB_ABORT;
  // A thread that is not on a CPU is not stopped at all: it costs no CPU now.
  if (!running(s->options->procRoot, s->pid, tid)) {
    ++s->out.stats.idle;
    return DWARF_CB_OK;
  }
  ++s->roundThreads;
  s->frames.clear();
  s->cut = false;
  StackSampleStats& st = s->out.stats;
  int signal = 0;
  if (Status err = stopThread(tid, &signal); !err.ok()) {
    ++st.failures;
    s->lastError = err.error();
    return DWARF_CB_OK;
  }
  s->started = Clock::now();
  int rc = dwfl_thread_getframes(thread, onFrame, s);
  // Lets it go on; a signal that arrived while it was being stopped is delivered now.
  if (::ptrace(PTRACE_DETACH, tid, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(signal))) != 0)
    s->lastError = std::string("ptrace detach: ") + std::strerror(errno);
  const double ms = msSince(s->started);
  used += ms;
  st.totalStopMs += ms;
  st.maxStopMs = std::max(st.maxStopMs, ms);
  if (s->frames.empty()) {
    if (rc != 0) s->lastError = dwfl_errmsg(-1);
    ++st.failures;
    return DWARF_CB_OK;
  }
  ++s->roundOK;
  ++st.samples;
  if (s->cut) s->frames.push_back("[cut]");
  std::vector<std::string_view> rootFirst(s->frames.rbegin(), s->frames.rend());
  s->out.stacks.add(rootFirst, 1);
  return DWARF_CB_OK;
}

}  // namespace

Result<StackSamples> SampleStacks(int64_t pid, const StackSampleOptions& options) {
  using R = Result<StackSamples>;
  if (pid <= 0) return R::Fail("invalid pid " + itoa(pid));
  if (isSelf(options.procRoot, pid))
    return R::Fail("pid " + itoa(pid) + " is this daemon: it never stops itself");
  Session s;
  s.options = &options;
  s.pid = pid;
  int rc = 0;
  // A process that is still loading its libraries has maps the reader rejects
  // (ENOEXEC); a moment later they are complete.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (s.dwfl != nullptr) dwfl_end(s.dwfl);
    s.dwfl = dwfl_begin(&kCallbacks);
    if (s.dwfl == nullptr) return R::Fail(std::string("libdwfl: ") + dwfl_errmsg(-1));
    dwfl_report_begin(s.dwfl);
    rc = dwfl_linux_proc_report(s.dwfl, static_cast<pid_t>(pid));
    if (dwfl_report_end(s.dwfl, nullptr, nullptr) != 0 && rc == 0) rc = -1;
    if (rc == 0) break;
  }
  if (rc != 0)
    return R::Fail("read memory map of pid " + itoa(pid) + ": " +
                   (rc > 0 ? std::string(std::strerror(rc)) : std::string(dwfl_errmsg(-1))));
  // Threads are stopped and let go by stopThread and PTRACE_DETACH around each unwinding.
  rc = dwfl_linux_proc_attach(s.dwfl, static_cast<pid_t>(pid), true);
  if (rc != 0)
    return R::Fail("attach to pid " + itoa(pid) + ": " +
                   (rc > 0 ? std::string(std::strerror(rc)) : std::string(dwfl_errmsg(-1))));

  (void)dwfl_getmodules(s.dwfl, warmModule, nullptr, 0);  // only a cache: failures show later
  const auto exe = exeId(options.procRoot, pid);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(1, options.hz)));
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(std::max(0.0, options.seconds)));
  StackSampleStats& st = s.out.stats;
  int failedRounds = 0;
  for (Clock::time_point next = start; next < end; next += period) {
    std::this_thread::sleep_until(next);
    if (exeId(options.procRoot, pid) != exe) {
      st.note = ::access((options.procRoot + "/" + itoa(pid)).c_str(), F_OK) == 0
                    ? "target executed another program"
                    : "target exited";
      break;
    }
    s.roundThreads = 0;
    s.roundOK = 0;
    ++st.rounds;
    if (dwfl_getthreads(s.dwfl, onThread, &s) < 0 && s.roundOK == 0 &&
        ::access((options.procRoot + "/" + itoa(pid)).c_str(), F_OK) != 0) {
      st.note = "target exited";
      break;
    }
    failedRounds = s.roundOK == 0 && s.roundThreads > 0 ? failedRounds + 1 : 0;
    if (failedRounds >= 10) {
      st.note =
          "no thread could be unwound in 10 rounds (traced by another process?): " + s.lastError;
      break;
    }
    // Behind schedule (slow unwinding): skip the rounds already missed.
    while (next + period < Clock::now()) next += period;
  }
  st.threads = static_cast<int64_t>(s.stopMs.size());
  st.elapsedSec = msSince(start) / 1000.0;
  if (st.samples == 0 && st.note.empty() && !s.lastError.empty()) st.note = s.lastError;
  return std::move(s.out);
}

namespace {

// The innermost frames with their counts, largest first, at most n.
std::vector<std::pair<std::string, int64_t>> topLeaves(const FoldedStacks& stacks, size_t n) {
  std::map<std::string, int64_t> self;
  for (const auto& [line, count] : stacks.stacks()) {
    size_t semi = line.rfind(';');
    self[semi == std::string::npos ? line : line.substr(semi + 1)] += count;
  }
  std::vector<std::pair<std::string, int64_t>> out(self.begin(), self.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > n) out.resize(n);
  return out;
}

}  // namespace

Status CollectNativeSamples(const std::string& dir, int64_t pid, int64_t seconds) {
  const std::string id = itoa(pid);
  StackSampleOptions options;
  options.seconds = static_cast<double>(std::max<int64_t>(1, seconds));
  Result<StackSamples> r = SampleStacks(pid, options);
  if (!r.ok())
    return writeFile(dir, "native-stacks-" + id + ".txt",
                     "[unavailable] stack sampling of pid " + id + ": " + r.error() + "\n");
  const StackSampleStats& st = r->stats;
  std::string text = base::sprintf(
      "stack samples of pid %d: %d stacks of %d threads in %d rounds over %.1fs at %d Hz "
      "(ptrace + libdwfl)\n"
      "target stopped: %.1f ms in total, %.3f ms per stack on average, %.3f ms at most\n"
      "failed unwindings: %d; sleeping threads passed over: %d\n",
      pid, st.samples, st.threads, st.rounds, st.elapsedSec, options.hz, st.totalStopMs,
      st.samples + st.failures > 0 ? st.totalStopMs / static_cast<double>(st.samples + st.failures)
                                   : 0.0,
      st.maxStopMs, st.failures, st.idle);
  if (!st.note.empty()) text += "ended early: " + st.note + "\n";
  Status err;
  if (r->stacks.empty()) {
    text += st.idle > 0 && st.failures == 0 ? "no stack taken: no thread was running when sampled\n"
                                            : "[unavailable] no stack could be taken\n";
  } else {
    text += "\ninnermost frames:\n";
    for (const auto& [frame, count] : topLeaves(r->stacks, 20))
      text +=
          base::sprintf("  %6.2f%%  %6d  %s\n",
                        100.0 * static_cast<double>(count) / static_cast<double>(r->stacks.total()),
                        count, frame);
    err = writeFile(dir, "native-stacks-" + id + ".folded", r->stacks.text());
    FlameGraphOptions fo;
    fo.title = "Stack samples of pid " + id;
    fo.unit = "samples";
    Status svg = writeFile(dir, "native-flame-" + id + ".svg", RenderFlameGraph(r->stacks, fo));
    if (err.ok()) err = svg;
  }
  Status summary = writeFile(dir, "native-stacks-" + id + ".txt", text);
  return err.ok() ? summary : err;
}

}  // namespace vesk::evidence
