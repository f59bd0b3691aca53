#include "evidence/sampled_hotspot.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/hotspot.h"
#include "evidence/pprof.h"

namespace vesk::evidence {

namespace {

bool unnamed(std::string_view frame) {
  return frame.size() >= 2 && frame.front() == '[' && frame.back() == ']';
}

// A frame as the stack writer gives it: "name" (the program's own code), "name [module]"
// (a system library), or "[module]" (no name).
struct Frame {
  std::string name, module;
  bool system() const { return !name.empty() && !module.empty(); }
};

Frame parseFrame(const std::string& text) {
  if (unnamed(text)) return {"", text.substr(1, text.size() - 2)};
  const size_t open = text.rfind(" [");
  if (open != std::string::npos && text.back() == ']' && open > 0) {
    std::string module = text.substr(open + 2, text.size() - open - 3);
    // "f() [clone .cold]" is a name; module names have no spaces.
    if (!module.empty() && module.find(' ') == std::string::npos)
      return {text.substr(0, open), std::move(module)};
  }
  return {text, ""};
}

// A function of the program itself: package main, or a package whose path starts
// with a domain (github.com/..., a company's own); the standard library's do not.
bool isGoProgramFunc(std::string_view func) {
  std::string_view pkg = goPackage(func);
  if (pkg == "main") return true;
  std::string_view first = pkg.substr(0, pkg.find('/'));
  return first.find('.') != std::string_view::npos;
}

}  // namespace

model::Hotspot foldedHotspot(const FoldedStacks& stacks, bool goRules, const std::string& kind) {
  model::Hotspot h;
  h.Kind = kind;
  auto skipped = [&](const Frame& f) {
    return f.name.empty() || (goRules && !f.system() && isGoRuntimeFunc(f.name));
  };
  // Each stack root first, with the frame its time is charged to: the innermost
  // named frame (for Go outside the runtime, and in the standard library the
  // program's own caller), and for a system library's frame the program's own
  // frame that called it.
  struct Stack {
    std::vector<Frame> frames;
    int64_t count = 0;
    int inner = -1, own = -1;
    bool inSystem = false;
  };
  std::vector<Stack> all;
  int64_t runtimeOnly = 0;
  // The modules the stack writer marked as system libraries: a stack that ends in
  // an unnamed frame of one is in that library too.
  std::set<std::string> systemModules;
  for (const auto& [line, count] : stacks.stacks())
    for (const std::string& text : base::split(line, ";"))
      if (Frame f = parseFrame(text); f.system()) systemModules.insert(f.module);
  // Per function of the program: the samples it is in, and of those the ones spent
  // in a system library below it.
  std::map<std::string, std::pair<int64_t, int64_t>> inSamples;
  for (const auto& [line, count] : stacks.stacks()) {
    Stack st;
    st.count = count;
    for (const std::string& text : base::split(line, ";")) st.frames.push_back(parseFrame(text));
    const int n = static_cast<int>(st.frames.size());
    for (int i = n - 1; i >= 0 && st.inner < 0; --i)
      if (!skipped(st.frames[i])) st.inner = i;
    if (goRules && st.inner >= 0 && !st.frames[st.inner].system() &&
        !isGoProgramFunc(st.frames[st.inner].name)) {
      // Inside the standard library (syscall, os, bufio ...): charged to the program's
      // own caller when the stack has one.
      for (int i = st.inner; i >= 0; --i) {
        const Frame& f = st.frames[i];
        if (!skipped(f) && !f.system() && isGoProgramFunc(f.name)) {
          st.inner = i;
          break;
        }
      }
    }
    if (st.inner < 0) {
      // No name at all points at nothing; Go stacks all in the runtime (the
      // scheduler, the collector) name the runtime only when no stack has a program frame.
      if (goRules) runtimeOnly += count;
      continue;
    }
    const Frame& last = st.frames.back();
    const bool inSystem = st.frames[st.inner].system() ||
                          (last.name.empty() && systemModules.count(last.module) != 0);
    st.inSystem = inSystem;
    if (!st.frames[st.inner].system()) {
      if (inSystem) st.own = st.inner;  // an unnamed frame of a system library below it
    } else {
      for (int i = st.inner - 1; i >= 0 && st.own < 0; --i)
        if (!skipped(st.frames[i]) && !st.frames[i].system()) st.own = i;
    }
    std::set<std::string> seen;
    for (const Frame& f : st.frames) {
      if (skipped(f) || f.system() || !seen.insert(f.name).second) continue;
      inSamples[f.name].first += count;
      if (inSystem) inSamples[f.name].second += count;
    }
    all.push_back(std::move(st));
  }
  // A wrapper mostly passes the work on: of its samples, 85 % or more are in a system
  // library below it (pg_cryptohash_final around MD5_Final, pg_md5_hash around those).
  auto wrapper = [&](const std::string& name) {
    const auto& [total, below] = inSamples[name];
    return total > 0 && below * 100 >= total * 85;
  };
  // Charged per function, with the leaves its samples end in.
  std::map<std::string, std::map<std::pair<std::string, std::string>, int64_t>> charged;
  for (const Stack& st : all) {
    const Frame& inner = st.frames[st.inner];
    if (!st.inSystem) {
      const Frame& last = st.frames.back();
      charged[inner.name][{"", last.name.empty() ? last.module : ""}] += st.count;
      continue;
    }
    if (st.own < 0) {
      charged[inner.name][{"", inner.module}] += st.count;
      continue;
    }
    // Past wrappers to the function that asked for the work: up while the caller is
    // a wrapper too, but not onto an entry point that a system library or the Go
    // runtime called (main, a thread's start routine, main.main). Above an unnamed
    // frame (JIT code) it goes on.
    int at = st.own;
    while (wrapper(st.frames[at].name) && at >= 2) {
      const Frame& caller = st.frames[at - 1];
      const Frame& above = st.frames[at - 2];
      if (skipped(caller) || caller.system() || !wrapper(caller.name) || above.system() ||
          (skipped(above) && !above.name.empty()))
        break;
      --at;
    }
    if (inner.system()) {
      charged[st.frames[at].name][{inner.name, inner.module}] += st.count;
    } else {
      charged[st.frames[at].name][{"", st.frames.back().module}] += st.count;
    }
  }
  if (charged.empty() && runtimeOnly > 0) charged[kRuntimeOnly][{"", ""}] = runtimeOnly;
  const std::string* best = nullptr;
  const std::pair<std::string, std::string>* bestLeaf = nullptr;
  int64_t bestCount = 0;
  for (const auto& [func, leaves] : charged) {
    int64_t total = 0, leafCount = 0;
    const std::pair<std::string, std::string>* leaf = nullptr;
    for (const auto& [l, count] : leaves) {
      total += count;
      if (count > leafCount) {
        leaf = &l;
        leafCount = count;
      }
    }
    if (total > bestCount) {
      best = &func;
      bestLeaf = leaf;
      bestCount = total;
    }
  }
  if (best == nullptr || stacks.total() <= 0) return h;
  h.Func = *best;
  if (!bestLeaf->first.empty() && bestLeaf->first != *best) h.Func += " → " + bestLeaf->first;
  h.Location = bestLeaf->second;
  h.Evidence = base::sprintf(
      "sampled %.1f%% of %d stacks",
      100.0 * static_cast<double>(bestCount) / static_cast<double>(stacks.total()), stacks.total());
  return h;
}

model::Hotspot sampledTop(const std::string& path, bool goRules, const std::string& kind) {
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) {
    model::Hotspot h;
    h.Kind = kind;
    return h;
  }
  return foldedHotspot(FoldedStacks::parse(*text), goRules, kind);
}

model::Hotspot pySampledTop(const std::string& path, const std::string& kind) {
  model::Hotspot h;
  h.Kind = kind;
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return h;
  FoldedStacks stacks = FoldedStacks::parse(*text);
  std::map<std::string, int64_t> leaves;
  for (const auto& [line, count] : stacks.stacks()) {
    size_t semi = line.rfind(';');
    leaves[semi == std::string::npos ? line : line.substr(semi + 1)] += count;
  }
  const std::pair<const std::string, int64_t>* best = nullptr;
  for (const auto& e : leaves)
    if (best == nullptr || e.second > best->second) best = &e;
  if (best == nullptr || stacks.total() <= 0) return h;
  // "func (file:line)"
  const std::string& leaf = best->first;
  size_t open = leaf.rfind(" (");
  if (open == std::string::npos || leaf.back() != ')') return h;
  h.Func = leaf.substr(0, open);
  h.Location = shorten(leaf.substr(open + 2, leaf.size() - open - 3));
  h.Evidence =
      base::sprintf("sampled %.1f%% of %d stacks",
                    100.0 * static_cast<double>(best->second) / static_cast<double>(stacks.total()),
                    stacks.total());
  return h;
}

}  // namespace vesk::evidence
