#pragma once

// Readers of what a HotSpot JVM says about itself: the replies of its attach
// listener, thread dumps (Thread.print), its hsperfdata counter file, and the Java
// CPU profile and memory verdict built from them. Pure functions over bytes; they
// open nothing and may run without any rights. Every byte is the target's own
// making: lengths and offsets are checked before use, counts are bounded, and the
// names handed out have control characters escaped and are cut to kMaxName bytes, so each
// stays one field of one line. Plain values; no shared state (JavaProfile is one
// object per profiled JVM, not shared between threads).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::probe {

// A hotspot in the daemon's terms: Func, Location (file:line or a size), and the
// Evidence for it. All empty when there is nothing to name.
struct JavaHotspot {
  std::string Func;
  std::string Location;
  std::string Evidence;
};

// ---- Attach replies ----

// The text of an attach reply ("<status>\n<text>"), or why it is a failure: a
// missing or non-zero status, or a failure the JVM states only in the text (the
// status is 0 for a diagnostic command that threw, e.g. an unknown command).
Result<std::string> ParseAttachReply(std::string_view raw);

// GC.heap_info (or any reply kept as text): the text of the reply with control
// characters other than tab and line feed escaped, at most maxBytes of it.
Result<std::string> HeapInfoText(std::string_view raw, size_t maxBytes = 1u << 20);

// ---- Thread dumps ----

inline constexpr size_t kMaxJavaThreads = 20000;  // threads kept per dump
inline constexpr size_t kMaxJavaFrames = 512;     // frames kept per thread, from the top

struct JavaFrame {
  std::string Func;      // "pkg.Class.method"
  std::string Location;  // "File.java:123", "Native Method", "Unknown Source"
};
// "pkg.Class.method (File.java:123)"; just the method without a location.
std::string FrameText(const JavaFrame& f);

struct JavaThread {
  std::string Name;
  int64_t Tid = -1;   // nid: the thread's id in the JVM's own pid namespace
  double CpuMs = -1;  // the dump's own cpu=...ms, -1 when absent
  std::string State;  // "RUNNABLE", "WAITING", ...; "" for a JVM-internal thread
  bool Daemon = false;
  std::vector<JavaFrame> Frames;  // innermost first
};

struct ThreadDump {
  std::vector<JavaThread> Threads;
};

// The threads of a Thread.print dump (or of a JVM's SIGQUIT dump). Lines that are
// not understood are skipped; a thread needs a quoted name and nid=0x<hex>.
ThreadDump ParseThreadDump(std::string_view text);

// ---- hsperfdata ----

// The counters of an hsperfdata file: the 64-bit ones ('J') and the strings ('B'
// with a NUL), by name. At most kMaxPerfCounters of them.
inline constexpr size_t kMaxPerfCounters = 4096;
struct PerfCounters {
  std::map<std::string, int64_t> Longs;
  std::map<std::string, std::string> Strings;
};
// Fails when the bytes do not start with the magic 0xcafec0c0, are of another major
// version than 2, or the JVM has not made them accessible yet. Entries that do not
// lie wholly inside the used part of the file end the walk.
Result<PerfCounters> ParseHsperfdata(std::string_view bytes);

// One space of the Java heap or metaspace; bytes. Max is 0 when not known.
struct JvmSpace {
  std::string
      Name;  // "eden", "survivor 0", "survivor 1", "old generation", "metaspace", "class space"
  int64_t Used = 0;
  int64_t Capacity = 0;
  int64_t Max = 0;
};
struct JvmMemory {
  std::string Collector;  // sun.gc.policy.name, e.g. "GarbageFirst"
  std::vector<JvmSpace> Spaces;
  int64_t HeapUsed = 0, HeapCapacity = 0, HeapMax = 0;
  int64_t ThreadsLive = -1, ThreadsDaemon = -1, ThreadsPeak = -1;  // -1 when absent
};
JvmMemory ReadJvmMemory(const PerfCounters& counters);
// A few lines for an evidence file: one per space and the thread counts.
std::string FormatJvmMemory(const JvmMemory& m);
// Which space is fullest against its maximum (old generation, metaspace, class
// space; the heap as a whole only without an old generation; eden fills and
// empties by design and is left out): Func "old generation 97% full", Location "used 5.8 GiB of 6.0
// GiB", Evidence "hsperfdata: old generation 97%, heap 95%, metaspace 12%". Empty without usable
// counters.
JavaHotspot MemoryHotspot(const JvmMemory& m);

// ---- The Java CPU profile ----

// Folded Java stacks weighted by CPU time, from several thread dumps taken over the
// sampling time. Feed the dumps in the order they were taken, each with the CPU
// time (milliseconds, user + system) each thread had used by the time it was taken,
// keyed by the thread's id as the JVM reports it (nid; in a container that is the
// last NSpid of /proc/<pid>/task/<tid>/status). The CPU a thread burned between two
// dumps is charged to its stack at the dumps where it was RUNNABLE (split evenly
// when it was at both); JVM-internal threads (GC, compiler) are charged to
// "[jvm] <name>". A thread missing from a map falls back to the dump's own cpu=.
// With a single dump, each thread's CPU time so far is its weight.
class JavaProfile {
 public:
  explicit JavaProfile(size_t maxDumpText = 8u << 20) : maxDumpText_(maxDumpText) {}
  void add(std::string_view dumpText, const std::map<int64_t, int64_t>& cpuMsByTid);

  int dumps() const { return dumps_; }
  // "root;...;leaf" (method names, outermost first) -> CPU milliseconds.
  std::map<std::string, int64_t> folded() const;
  // The folded text: one "root;...;leaf <ms>" line per stack, in byte order.
  std::string foldedText() const;
  // The text of the last dump added (for jstack-<pid>.txt), at most maxDumpText.
  const std::string& lastDump() const { return lastDump_; }
  // The top Java frame of the RUNNABLE threads that burned the most CPU: Func
  // "Spin.mixHashes", Location "Spin.java:12", Evidence "97.2% of CPU over 6
  // dumps" (its share of the CPU all threads burned). Empty when no RUNNABLE Java
  // thread burned CPU.
  JavaHotspot hotspot() const;

 private:
  struct Seen {
    bool runnable = false;
    std::string stack;  // folded key; "" when nothing to charge
    JavaFrame top;      // Func "" for a JVM-internal thread
    double cpuMs = -1;
  };
  void charge(const Seen& s, double ms);
  static std::map<int64_t, Seen> see(const ThreadDump& d, const std::map<int64_t, int64_t>& cpu);

  size_t maxDumpText_;
  int dumps_ = 0;
  std::map<int64_t, Seen> last_;
  std::map<std::string, double> stacks_;
  std::map<std::pair<std::string, std::string>, double> tops_;
  size_t foldedBytes_ = 0;
  double total_ = 0;
  std::string lastDump_;
};

}  // namespace vesk::probe
