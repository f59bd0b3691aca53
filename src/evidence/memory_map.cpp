/*
 * Classes each smaps mapping of a process by what it holds and reports where resident memory sits
 * and how it grew between two smaps reads. For Go, it also finds the function whose in-use heap
 * grew most between two heap profiles. CollectMemoryMap reads smaps_rollup and smaps, sleeps,
 * reads smaps again and hands both reads to renderMemoryMap. renderMemoryMap sums RSS per class
 * through classifyMappings and writes the sits line that memorySits reads back later.
 * CollectHeapStart saves the first heap profile, which heapGrowthHotspot compares with a later
 * one.
 */
#include "evidence/memory_map.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/files.h"
#include "evidence/pprof_source.h"
#include "evidence/profilers.h"

namespace vesk::evidence {

namespace {

// An arena is told by starting at a multiple of this size and by spanning exactly this size
// together with the no-access reservation that follows it.
constexpr uint64_t kArenaBytes = 64ull << 20;  // glibc's heap size for threads' arenas
// Anonymous mappings of at least 1024 kB (1 MiB) are classed as large.
constexpr uint64_t kLargeKB = 1024;            // malloc's mmap threshold tops out at 32 MiB
// Caps only the table of mappings; the class sums and the sits line still cover every mapping.
constexpr size_t kMaxListed = 200;
// MemClass values index the per-class arrays, so this must equal the number of enum values
// (seven).
constexpr size_t kClasses = 7;

bool anonymous(const procfs::SmapsMapping& m) {
  return m.name.empty() || m.name.rfind("[anon:", 0) == 0;
}
// Anonymous memory with no access at all, as below a thread stack or in the unused rest of an
// arena.
bool reservation(const procfs::SmapsMapping& m) { return anonymous(m) && m.perms == "---p"; }

// "[heap]", "malloc arenas", ... as the hotspot says where memory sits.
std::string where(MemClass c) {
  switch (c) {
    case MemClass::kBrkHeap:
      return "[heap]";
    case MemClass::kMallocArena:
      return "malloc arenas";
    case MemClass::kLargeAnonymous:
      return "large anonymous mappings";
    case MemClass::kThreadStack:
      return "thread stacks";
    case MemClass::kFile:
      return "file mappings";
    case MemClass::kShmem:
      return "shared memory";
    case MemClass::kAnonymous:
      break;
  }
  return "anonymous memory";
}

// kb is in kB. Values under 10 MB get one decimal and larger ones none. With sign set, zero and
// positive values get "+", and negatives keep their own minus. Example: 319488 kB gives "+312 MB",
// and 512 kB gives "+0.5 MB".
std::string megabytes(int64_t kb, bool sign) {
  const double mb = static_cast<double>(kb) / 1024.0;
  std::string s = base::sprintf(std::abs(mb) >= 10 ? "%.0f MB" : "%.1f MB", mb);
  return sign && kb >= 0 ? "+" + s : s;
}

// Sums resident kB per class using the enum value as index and, when counts is given, counts the
// mappings per class as well.
std::array<int64_t, kClasses> rssByClass(const std::vector<procfs::SmapsMapping>& maps,
                                         std::array<int64_t, kClasses>* counts) {
  std::array<int64_t, kClasses> sum{};
  const std::vector<MemClass> classes = classifyMappings(maps);
  for (size_t i = 0; i < maps.size(); ++i) {
    sum[static_cast<size_t>(classes[i])] += static_cast<int64_t>(maps[i].rssKB);
    if (counts != nullptr) ++(*counts)[static_cast<size_t>(classes[i])];
  }
  return sum;
}

}  // namespace

std::string memClassName(MemClass c) {
  switch (c) {
    case MemClass::kBrkHeap:
      return "brk heap";
    case MemClass::kMallocArena:
      return "malloc arena";
    case MemClass::kLargeAnonymous:
      return "large anonymous";
    case MemClass::kThreadStack:
      return "thread stack";
    case MemClass::kFile:
      return "file";
    case MemClass::kShmem:
      return "shmem";
    case MemClass::kAnonymous:
      break;
  }
  return "anonymous";
}

// Tests run in order of priority. The name [heap] wins first, then [stack names, then a shared
// permission or a shm, SysV or memfd name before the file-path test. Only the remaining anonymous
// mappings with some access are checked for arena, guarded stack and size; anything unmatched
// stays kAnonymous.
std::vector<MemClass> classifyMappings(const std::vector<procfs::SmapsMapping>& maps) {
  std::vector<MemClass> out(maps.size(), MemClass::kAnonymous);
  for (size_t i = 0; i < maps.size(); ++i) {
    const procfs::SmapsMapping& m = maps[i];
    // A reversed range counts as size 0 instead of wrapping round.
    const uint64_t size = m.end >= m.start ? m.end - m.start : 0;
    if (m.name == "[heap]") {
      out[i] = MemClass::kBrkHeap;
    } else if (m.name.rfind("[stack", 0) == 0) {
      out[i] = MemClass::kThreadStack;
    } else if ((m.perms.size() == 4 && m.perms[3] == 's') || m.name.rfind("/dev/shm/", 0) == 0 ||
               m.name.rfind("/SYSV", 0) == 0 || m.name.rfind("/memfd:", 0) == 0) {
      out[i] = MemClass::kShmem;
    } else if (!m.name.empty() && m.name[0] == '/') {
      out[i] = MemClass::kFile;
    } else if (anonymous(m) && m.perms != "---p") {
      // guarded: a reservation ends exactly where this mapping starts, as a guard page below a
      // thread stack. reserved: the next mapping is a reservation starting at this one's end, and
      // together they span 64 MiB. Example: an 8 MiB mapping at 0x7f0000000000, a multiple of 64
      // MiB, followed by a 56 MiB ---p mapping is a malloc arena.
      const bool guarded = i > 0 && reservation(maps[i - 1]) && maps[i - 1].end == m.start;
      const bool reserved = i + 1 < maps.size() && reservation(maps[i + 1]) &&
                            maps[i + 1].start == m.end && maps[i + 1].end - m.start == kArenaBytes;
      // The arena test runs first, so an arena whose lower neighbour happens to be a reservation
      // is not taken for a stack.
      if (m.start % kArenaBytes == 0 && reserved) {
        out[i] = MemClass::kMallocArena;
      } else if (guarded) {
        out[i] = MemClass::kThreadStack;
      } else if (size / 1024 >= kLargeKB) {
        out[i] = MemClass::kLargeAnonymous;
      }
    }
  }
  return out;
}

std::string renderMemoryMap(int64_t pid, const std::map<std::string, uint64_t>& rollup,
                            const std::vector<procfs::SmapsMapping>& before,
                            const std::vector<procfs::SmapsMapping>& after, int64_t seconds) {
  std::array<int64_t, kClasses> counts{};
  const std::array<int64_t, kClasses> was = rssByClass(before, nullptr);
  const std::array<int64_t, kClasses> now = rssByClass(after, &counts);
  // grew == kClasses means no class grew; largest starts at class 0.
  size_t grew = kClasses, largest = 0;
  for (size_t c = 0; c < kClasses; ++c) {
    // Picks the largest positive growth and the largest resident total; on ties the lower class
    // index is kept.
    if (now[c] - was[c] > 0 && (grew == kClasses || now[c] - was[c] > now[grew] - was[grew]))
      grew = c;
    if (now[c] > now[largest]) largest = c;
  }
  std::string sits;
  // Growth is named only when a first read exists, since with an empty before every class would
  // seem to grow by its whole size. Otherwise the most resident class is named, and sits stays
  // empty when after is empty too.
  if (grew != kClasses && !before.empty()) {
    sits = where(static_cast<MemClass>(grew)) + " " + megabytes(now[grew] - was[grew], true) +
           " in " + std::to_string(seconds) + " s";
  } else if (!after.empty()) {
    sits = where(static_cast<MemClass>(largest)) + " " + megabytes(now[largest], false);
  }

  std::string out =
      base::sprintf("memory of pid %d: smaps_rollup at the trigger; smaps read twice, %d s apart\n",
                    pid, seconds);
  out += "sits: " + sits + "\n\nsmaps_rollup (kB)\n";
  // rollup is a std::map, so its keys come out sorted.
  for (const auto& [key, kb] : rollup) out += base::sprintf("  %-16s %u\n", key + ":", kb);

  out += "\nby class (resident MB at the end, growth since the first read)\n";
  for (size_t c = 0; c < kClasses; ++c) {
    // A class is left out only when it has no mappings now and had none resident before; a class
    // that vanished still shows its negative growth.
    if (counts[c] == 0 && was[c] == 0) continue;
    out += base::sprintf("  %-16s %12s %12s  %d mappings\n", memClassName(static_cast<MemClass>(c)),
                         megabytes(now[c], false), megabytes(now[c] - was[c], true), counts[c]);
  }

  // Mappings by resident size, with their growth (a mapping is the same one when it
  // starts at the same address).
  std::map<uint64_t, uint64_t> rssAt;
  // Growth is matched by start address only, so a mapping missing from the first read shows its
  // whole RSS as growth.
  for (const auto& m : before) rssAt[m.start] = m.rssKB;
  // The whole list is classed before sorting, because a class depends on the neighbouring mappings
  // in address order.
  const std::vector<MemClass> classes = classifyMappings(after);
  std::vector<size_t> order(after.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // stable_sort keeps address order among mappings of equal RSS, and the cut below keeps the
  // largest.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return after[a].rssKB > after[b].rssKB; });
  if (order.size() > kMaxListed) order.resize(kMaxListed);
  out += base::sprintf("\nmappings by resident size (the largest %d of %d; kB)\n", order.size(),
                       after.size());
  out +=
      "  start-end                          perms class            size      rss     growth  "
      "name\n";
  for (size_t i : order) {
    const procfs::SmapsMapping& m = after[i];
    auto it = rssAt.find(m.start);
    const int64_t growth =
        static_cast<int64_t>(m.rssKB) - (it == rssAt.end() ? 0 : static_cast<int64_t>(it->second));
    out += base::sprintf("  %016x-%016x %s %-16s %8u %8u %+10d  %s\n", m.start, m.end, m.perms,
                         memClassName(classes[i]), m.sizeKB, m.rssKB, growth,
                         base::escapeControl(m.name));
  }
  return out;
}

// Takes the first "sits: " line that follows a newline, so the file's first line is never matched.
// It returns that line's trimmed rest, or the rest of the file when no newline follows. 7 is the
// length of "\nsits: ".
std::string memorySits(const std::string& path) {
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return "";
  const size_t at = text->find("\nsits: ");
  if (at == std::string::npos) return "";
  const size_t end = text->find('\n', at + 1);
  return std::string(
      base::trim(text->substr(at + 7, end == std::string::npos ? end : end - at - 7)));
}

Status CollectMemoryMap(const std::string& dir, int64_t pid, int64_t seconds,
                        const std::string& procRoot) {
  const std::map<std::string, uint64_t> rollup = procfs::readSmapsRollup(pid, procRoot);
  const std::vector<procfs::SmapsMapping> before = procfs::readSmaps(pid, procRoot);
  // With seconds zero or less there is no wait, and the single read serves as both before and
  // after. No class then grows, and sits names the most resident class.
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const std::vector<procfs::SmapsMapping> after =
      seconds > 0 ? procfs::readSmaps(pid, procRoot) : before;
  return writeFile(dir, "mem-" + std::to_string(pid) + ".txt",
                   renderMemoryMap(pid, rollup, before, after, seconds));
}

Status CollectHeapStart(const std::string& dir, int64_t pid, const std::string& baseURL,
                        const std::string& procRoot) {
  std::string base = baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The endpoint is resolved for this pid before any download. If that fails, nothing is fetched
  // or written.
  Result<PprofEndpoint> endpoint = pprofEndpoint(pid, base, procRoot);
  if (!endpoint) return Status::Fail(endpoint.error());
  // The profile bytes are written as fetched, unparsed, after a request limited to 15 seconds.
  Reply heap = fetch(base + "/heap", command::seconds(15), endpoint->pin());
  if (!heap.ok()) return Status::Fail("GET " + base + "/heap: " + heap.error());
  return writeBytes(dir, "go-" + std::to_string(pid) + "-heap-start.pb.gz", heap.value());
}

model::Hotspot heapGrowthHotspot(const Profile& start, const Profile& end, int64_t seconds) {
  model::Hotspot h;
  h.Kind = "mem";
  // Sums each function's inuse_space, charging every sample to its innermost frame outside the Go
  // runtime. A profile without that sample type gives an empty map, and samples with too few
  // values are skipped.
  auto byFunc = [](const Profile& p) {
    std::map<std::string, int64_t> sum;
    const int index = p.valueIndex("inuse_space");
    if (index < 0) return sum;
    for (const PprofSample& s : p.samples) {
      if (static_cast<size_t>(index) >= s.values.size()) continue;
      for (const PprofFrame& f : sampleFrames(p, s)) {
        if (isGoRuntimeFunc(f.func)) continue;
        sum[std::string(f.func)] += s.values[static_cast<size_t>(index)];
        break;
      }
    }
    return sum;
  };
  const std::map<std::string, int64_t> was = byFunc(start);
  std::string best;
  int64_t bestGrowth = 0, total = 0;
  // Only functions present in the end profile are visited, and only positive growth counts towards
  // total. The largest growth wins, and on ties the first in name order is kept.
  for (const auto& [func, bytes] : byFunc(end)) {
    auto it = was.find(func);
    const int64_t growth = bytes - (it == was.end() ? 0 : it->second);
    if (growth <= 0) continue;
    total += growth;
    if (growth > bestGrowth) {
      best = func;
      bestGrowth = growth;
    }
  }
  // An empty best means nothing grew, and it also guarantees that total is positive for the
  // division below.
  if (best.empty()) return h;
  h.Func = base::escapeControl(best);
  // Example: 327155712 bytes of growth is 319488 kB, shown as "+312 MB in use in 35 s". Out of a
  // total of 534773760 bytes, that is 61.2%.
  h.Location = megabytes(bestGrowth / 1024, true) + " in use in " + std::to_string(seconds) + " s";
  h.Evidence = base::sprintf("heap profiles, %.1f%% of the growth",
                             100.0 * static_cast<double>(bestGrowth) / static_cast<double>(total));
  return h;
}

}  // namespace vesk::evidence
