#include "evidence/sampled_hotspot.h"

#include <algorithm>
#include <map>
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
  std::map<std::pair<std::string, std::string>, int64_t> charged;
  int64_t runtimeOnly = 0;
  for (const auto& [line, count] : stacks.stacks()) {
    std::vector<Frame> frames;
    for (const std::string& text : base::split(line, ";")) frames.push_back(parseFrame(text));
    if (frames.empty()) continue;
    auto skipped = [&](const Frame& f) {
      return f.name.empty() || (goRules && !f.system() && isGoRuntimeFunc(f.name));
    };
    auto inner = std::find_if_not(frames.rbegin(), frames.rend(), skipped);
    if (goRules && inner != frames.rend() && !inner->system() && !isGoProgramFunc(inner->name)) {
      // Inside the standard library (syscall, os, bufio ...): charged to the program's
      // own caller when the stack has one.
      auto own = std::find_if(inner, frames.rend(), [&](const Frame& f) {
        return !skipped(f) && !f.system() && isGoProgramFunc(f.name);
      });
      if (own != frames.rend()) inner = own;
    }
    if (inner == frames.rend()) {
      // No name at all points at nothing; Go stacks all in the runtime (the
      // scheduler, the collector) name the runtime only when no stack has a program frame.
      if (goRules) runtimeOnly += count;
      continue;
    }
    std::string func = inner->name, module;
    if (inner->system()) {
      // A system library's function, named with the program's code that called it.
      module = inner->module;
      auto own = std::find_if(inner + 1, frames.rend(),
                              [&](const Frame& f) { return !skipped(f) && !f.system(); });
      if (own != frames.rend()) func = own->name + " → " + func;
    } else if (frames.back().name.empty()) {
      module = frames.back().module;
    }
    charged[{func, module}] += count;
  }
  if (charged.empty() && runtimeOnly > 0) charged[{kRuntimeOnly, ""}] = runtimeOnly;
  const std::pair<std::string, std::string>* best = nullptr;
  int64_t bestCount = 0;
  for (const auto& [key, count] : charged) {
    if (count > bestCount) {
      best = &key;
      bestCount = count;
    }
  }
  if (best == nullptr || stacks.total() <= 0) return h;
  h.Func = best->first;
  h.Location = best->second;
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
