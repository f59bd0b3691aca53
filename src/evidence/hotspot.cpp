/*
 * Finds the hottest program frame of a suspect from evidence files already in the incident
 * directory. ExtractHotspot picks, by language and by whether the incident concerns memory, an
 * ordered list of sources and returns the first that names a function; each reader returns a
 * Hotspot with only Kind set when its file is missing or yields nothing. Text dumps are scanned
 * with shared RE2 patterns, and profiles go through profileHotspot.
 */
#include "evidence/hotspot.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/jvm.h"
#include "evidence/memory_map.h"
#include "evidence/pprof.h"
#include "evidence/pystacks.h"
#include "evidence/sampled_hotspot.h"
#include "evidence/stacks.h"

namespace vesk::evidence {

namespace {

// goFunc takes a Go function name before its '(', goPos an indented file.go:line, pyFrame a name
// followed by '(file:line', nativeFrame the function and optional file:line of frame #0.
struct Patterns {
  RE2 goFunc{R"(^(\S+)\()"};
  RE2 goPos{R"(^\s+(\S+\.go:\d+))"};
  RE2 pyFrame{R"(^\s+(\S+)\s+\(([^:]+:\d+))"};
  RE2 nativeFrame{R"(#0\s+.*?\bin\s+(\S+)\s*\(.*?\)(?:\s+at\s+(\S+:\d+))?)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string str(const re2::StringPiece& s) { return std::string(s.data(), s.size()); }

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Lines as a line scanner with a 64 KiB buffer delivers them: without "\n" and a
// trailing "\r", no empty token after a final newline, and reading ends at the
// first line that does not fit into the buffer.
template <class F>
void scanLines(std::string_view text, F fn) {
  // A line of 64 KiB or more stops reading entirely, and fn returning false stops it early.
  constexpr size_t kMaxLine = 64 * 1024;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (end - pos >= kMaxLine) return;
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
}

// Every piece between "\n" separators, the empty one after a final newline included.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(text.substr(pos));
      return out;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

model::Hotspot kindOnly(const std::string& kind) {
  // An empty Func is what callers test to fall back to the next source.
  model::Hotspot h;
  h.Kind = kind;
  return h;
}

}  // namespace

Status CheckHotspotPatterns() {
  const Patterns& p = patterns();
  for (const RE2* re : {&p.goFunc, &p.goPos, &p.pyFrame, &p.nativeFrame}) {
    // Returns the first pattern that failed to compile, with RE2's error text.
    if (!re->ok()) return Status::Fail("compile pattern " + re->pattern() + ": " + re->error());
  }
  return Status::Ok();
}

std::string shorten(std::string_view path) {
  std::vector<std::string> parts = base::split(path, "/");
  // Keeps the last two path elements. Example: /usr/src/app/main.go:42 gives app/main.go:42; a
  // path with two or fewer pieces is returned as is.
  if (parts.size() > 2) return parts[parts.size() - 2] + "/" + parts.back();
  return std::string(path);
}

std::string Line(const model::Hotspot& h) {
  if (h.Func.empty() && h.Location.empty()) return "";
  std::string out = base::sprintf("hotspot(%s): %s", h.Kind, h.Func);
  if (!h.Location.empty()) out += "  " + h.Location;
  if (!h.Evidence.empty()) out += "  " + h.Evidence;
  return out;
}

model::Hotspot profileHotspot(const Profile& profile, const std::string& sampleType,
                              const std::string& kind) {
  model::Hotspot h = kindOnly(kind);
  int index = profile.valueIndex(sampleType);
  // A profile without a sample type named cpu is read by its last sample type.
  if (index < 0 && sampleType == "cpu" && !profile.sampleTypes.empty())
    index = static_cast<int>(profile.sampleTypes.size()) - 1;
  const Charge c = chargeProgramFrames(profile, index);
  if (c.total <= 0) return h;
  auto pct = [&](int64_t v) {
    return base::sprintf("%.2f%%", 100.0 * static_cast<double>(v) / static_cast<double>(c.total));
  };
  // No program frame was charged: the hotspot is the kRuntimeOnly marker, with the hottest runtime
  // function added when one is known.
  if (c.func.empty()) {
    h.Func = kRuntimeOnly;
    h.Evidence = "all samples in the Go runtime (GC or scheduler), no program frame";
    if (!c.hottestRuntime.empty())
      h.Evidence +=
          "; hottest " + base::escapeControl(c.hottestRuntime) + " " + pct(c.hottestRuntimeValue);
    return h;
  }
  // Names come from the profile's string table: a program can put any bytes there.
  h.Func = base::escapeControl(c.func);
  if (!c.file.empty())
    h.Location = shorten(base::escapeControl(c.file) + ":" + std::to_string(c.line));
  // Example: total 1000, charged 450 and self 300 give charged 45.00% = self 30.00% + runtime
  // 15.00%.
  h.Evidence = "charged " + pct(c.charged) + " = self " + pct(c.self) + " + runtime " +
               pct(c.charged - c.self);
  return h;
}

model::Hotspot pprofTop(const std::string& path, const std::string& sampleType,
                        const std::string& kind) {
  Result<Profile> profile = ReadProfile(path);
  if (!profile) return kindOnly(kind);
  return profileHotspot(*profile, sampleType, kind);
}

namespace {

struct GoFrame {
  std::string func, position;
};

bool inPackage(std::string_view func, std::string_view pkg) { return goPackage(func) == pkg; }

}  // namespace

model::Hotspot goroutineTop(const std::string& path) {
  model::Hotspot h = kindOnly("cpu");
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return h;
  const Patterns& p = patterns();
  std::vector<std::string_view> lines = splitLines(*text);
  const size_t n = lines.size();
  // The first program frame of the first running and of the first runnable goroutine.
  std::optional<GoFrame> found[2];
  // found[0] holds the first usable frame of a running goroutine, found[1] that of a runnable one;
  // each is filled once.
  for (size_t i = 0; i < n; ++i) {
    std::string_view head = lines[i];
    if (!startsWith(head, "goroutine ")) continue;
    size_t open = head.find('[');
    if (open == std::string_view::npos) continue;
    std::string_view state = head.substr(open + 1);
    // Example: "goroutine 7 [runnable, locked to thread]:" gives state runnable, cut at the first
    // ',' or ']'.
    state = state.substr(0, state.find_first_of(",]"));
    const int rank = state == "running" ? 0 : state == "runnable" ? 1 : -1;
    if (rank < 0 || found[rank]) continue;
    std::vector<GoFrame> frames;
    for (size_t j = i + 1; j < n; ++j) {
      std::string_view t = base::trim(lines[j]);
      // The frame list ends at a blank line, the next goroutine header, or the created-by line.
      if (t.empty() || startsWith(t, "goroutine ") || startsWith(t, "created by ")) break;
      // t is not empty, so lines[j] has a first character; tab-indented lines are positions, read
      // together with the frame above them.
      if (lines[j].front() == '\t' || startsWith(t, "...")) continue;  // a position or elision
      GoFrame f;
      re2::StringPiece fn, pos;
      if (RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), p.goFunc, &fn)) {
        f.func = str(fn);
      } else {
        std::string_view name = t;
        if (name.size() >= 5 && name.substr(name.size() - 5) == "(...)") name.remove_suffix(5);
        f.func = std::string(name);
      }
      // The position comes from the line right after the frame, shortened to its last two path
      // elements.
      if (j + 1 < n && RE2::PartialMatch(re2::StringPiece(lines[j + 1].data(), lines[j + 1].size()),
                                         p.goPos, &pos))
        f.position = shorten(str(pos));
      frames.push_back(std::move(f));
    }
    // The goroutine that writes this dump is not the service's work.
    if (std::any_of(frames.begin(), frames.end(),
                    [](const GoFrame& f) { return inPackage(f.func, "runtime/pprof"); }))
      continue;
    // Runtime and net/http/pprof frames are passed over; a goroutine made only of them leaves
    // found[rank] empty, so a later goroutine of that rank can fill it.
    for (const GoFrame& f : frames) {
      if (isGoRuntimeFunc(f.func) || inPackage(f.func, "net/http/pprof")) continue;
      found[rank] = f;
      break;
    }
  }
  // A running goroutine wins over a runnable one; with neither, only Kind is set.
  for (int rank = 0; rank < 2; ++rank) {
    if (!found[rank]) continue;
    h.Func = found[rank]->func;
    h.Location = found[rank]->position;
    h.Evidence = rank == 0 ? "running goroutine" : "runnable goroutine";
    return h;
  }
  return h;
}

model::Hotspot pyspyTop(const std::string& path, const std::string& kind) {
  model::Hotspot h = kindOnly(kind);
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return h;
  const Patterns& p = patterns();
  std::vector<std::string_view> lines = splitLines(*text);
  std::vector<size_t> all, active;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!startsWith(base::trim(lines[i]), "Thread ")) continue;
    all.push_back(i);
    if (base::contains(lines[i], "(active)")) active.push_back(i);
  }
  // Threads marked (active) are searched; if none is marked, every thread is.
  const std::vector<size_t>& headers = active.empty() ? all : active;
  for (size_t a : headers) {
    // Each thread is searched for at most 29 lines after its header, up to a blank line or the
    // next thread. Example: "    work (app/main.py:12)" gives work and app/main.py:12.
    for (size_t l = a + 1; l < lines.size() && l < a + 30; ++l) {
      std::string_view t = base::trim(lines[l]);
      if (t.empty() || startsWith(t, "Thread ")) break;
      re2::StringPiece fn, loc;
      if (RE2::PartialMatch(re2::StringPiece(lines[l].data(), lines[l].size()), p.pyFrame, &fn,
                            &loc)) {
        h.Func = str(fn);
        h.Location = shorten(str(loc));
        h.Evidence = "top frame";
        return h;
      }
    }
  }
  return h;
}

model::Hotspot nativeTop(const std::string& path, const std::string& kind) {
  model::Hotspot h = kindOnly(kind);
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return h;
  const Patterns& p = patterns();
  scanLines(*text, [&](std::string_view line) {
    re2::StringPiece fn, at;
    if (!RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), p.nativeFrame, &fn, &at))
      return true;
    h.Func = str(fn);
    // at has no data when the optional file:line group did not take part in the match.
    if (at.data() != nullptr && !at.empty()) h.Location = shorten(str(at));
    h.Evidence = "frame #0";
    return false;
  });
  return h;
}

model::Hotspot ExtractHotspot(const std::string& dir, int64_t pid, const std::string& lang,
                              const std::string& incidentKind) {
  // Any incident kind containing mem is a memory incident; every other kind is treated as CPU.
  const std::string kind = base::contains(incidentKind, "mem") ? "mem" : "cpu";
  const std::string prefix = dir + "/";
  const std::string id = std::to_string(pid);
  if (lang == "go") {
    if (kind == "cpu") {
      // Go CPU order: the CPU profile, then the sampled native stacks, then the goroutine dump.
      model::Hotspot h = pprofTop(prefix + "go-" + id + "-cpu.pb.gz", "cpu", "cpu");
      if (!h.Func.empty()) return h;
      h = sampledTop(prefix + "native-stacks-" + id + ".folded", true, "cpu");
      if (!h.Func.empty()) return h;
      return goroutineTop(prefix + "go-" + id + "-goroutine.txt");
    }
    // Two heap profiles, one from the start of the collection: the function whose
    // in-use memory grew most.
    const std::string startPath = prefix + "go-" + id + "-heap-start.pb.gz";
    const std::string endPath = prefix + "go-" + id + "-heap.pb.gz";
    Result<Profile> start = ReadProfile(startPath), end = ReadProfile(endPath);
    if (start.ok() && end.ok()) {
      std::error_code e1, e2;
      // The time between the two profiles comes from their modification times; if either cannot be
      // read, 0 is passed.
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
          std::filesystem::last_write_time(endPath, e1) -
          std::filesystem::last_write_time(startPath, e2));
      model::Hotspot grew = heapGrowthHotspot(*start, *end, e1 || e2 ? 0 : seconds.count());
      if (!grew.Func.empty()) return grew;
    }
    model::Hotspot heap = pprofTop(prefix + "go-" + id + "-heap.pb.gz", "inuse_space", "mem");
    // A heap result charged only to the runtime is returned only when the allocs profile names no
    // function.
    if (!heap.Func.empty() && heap.Func != kRuntimeOnly) return heap;
    model::Hotspot allocs = pprofTop(prefix + "go-" + id + "-allocs.pb.gz", "alloc_space", "mem");
    return allocs.Func.empty() ? heap : allocs;
  }
  if (lang == "java") {
    model::Hotspot h = javaTop(prefix + "java-" + id + ".txt", kind);
    // A Java result without a function falls through to the native sources below, past the Python
    // branch.
    if (!h.Func.empty()) return h;
  }
  if (lang == "python") {
    model::Hotspot sampled = pySampledTop(prefix + "py-stacks-" + id + ".folded", kind);
    if (!sampled.Func.empty()) return sampled;
    return pyspyTop(prefix + "pyspy-dump-" + id + ".txt", kind);
  }
  model::Hotspot sampled = sampledTop(prefix + "native-stacks-" + id + ".folded", false, kind);
  if (sampled.Func.empty()) sampled = nativeTop(prefix + "native-bt-" + id + ".txt", kind);
  if (kind != "mem") return sampled;
  // A memory incident says where the memory sits instead of the code's file or module.
  const std::string sits = memorySits(prefix + "mem-" + id + ".txt");
  if (sits.empty()) return sampled;
  // With no function found, where the memory sits becomes the function and the evidence names the
  // mem file; otherwise it replaces the location.
  if (sampled.Func.empty()) {
    sampled.Func = sits;
    sampled.Evidence = "mem-" + id + ".txt";
  } else {
    sampled.Location = sits;
  }
  return sampled;
}

}  // namespace vesk::evidence
