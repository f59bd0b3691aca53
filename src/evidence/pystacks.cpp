/*
 * Runs the probe for a Python pid through run(), which turns an empty or error-carrying result
 * into a reason, then writes what it returns: DumpPyStacks prefixes the raw dump with a header
 * naming the CPython version, and SamplePyStacks parses the folded samples and writes them both as
 * text and as a flame graph.
 */
#include "evidence/pystacks.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "evidence/files.h"
#include "evidence/flamegraph.h"
#include "probewire/client.h"

namespace vesk::evidence {

namespace {

// Seconds added beyond the sampling time before the probe's deadline.
constexpr int64_t kDeadlineGraceSec = 10;

// The probe's result, or false with the reason (the probe's own, or how it ended).
bool run(const std::string& job, int64_t pid, int64_t seconds, probewire::Fields* out,
         std::string* why) {
  // For example, 5 seconds gives a 15 s deadline, and a dump (0 seconds) gives 10 s.
  probewire::ProbeRun r =
      probewire::RunProbe({job, itoa(pid), itoa(seconds)},
                          std::chrono::seconds(std::max<int64_t>(0, seconds) + kDeadlineGraceSec));
  std::string err = probewire::field(r.fields, "error");
  // The reason prefers the probe's own error, then how it ended, then a fixed text.
  if (r.fields.empty() || !err.empty()) {
    *why = base::escapeControl(!err.empty()       ? err
                               : !r.ended.empty() ? r.ended
                                                  : std::string("probe ended without a result"));
    return false;
  }
  *out = std::move(r.fields);
  return true;
}

}  // namespace

bool DumpPyStacks(const std::string& dir, int64_t pid, std::string* why) {
  probewire::Fields f;
  if (!run("python-dump", pid, 0, &f, why)) return false;
  std::string text = base::sprintf("Process %d: read by vesk from memory (CPython %s)\n\n", pid,
                                   base::escapeControl(probewire::field(f, "version")));
  text += probewire::field(f, "dump");
  if (Status err = writeFile(dir, "pyspy-dump-" + itoa(pid) + ".txt", text); !err.ok()) {
    *why = err.error();
    return false;
  }
  return true;
}

bool SamplePyStacks(const std::string& dir, int64_t pid, int64_t seconds, std::string* why) {
  probewire::Fields f;
  // Sampling lasts at least one second, so a request for 0 samples for 1 s.
  if (!run("python-samples", pid, std::max<int64_t>(1, seconds), &f, why)) return false;
  FoldedStacks stacks = FoldedStacks::parse(probewire::field(f, "folded"));
  if (stacks.empty()) {
    *why = "no Python thread was running when sampled";
    return false;
  }
  const std::string id = itoa(pid);
  Status a = writeFile(dir, "py-stacks-" + id + ".folded", stacks.text());
  FlameGraphOptions fo;
  fo.title = "Python stacks of pid " + id;
  Status b = writeFile(dir, "pyspy-flame-" + id + ".svg", RenderFlameGraph(stacks, fo));
  // Both files are attempted; a failure of the folded file is the one reported.
  if (!a.ok() || !b.ok()) {
    *why = !a.ok() ? a.error() : b.error();
    return false;
  }
  return true;
}

}  // namespace vesk::evidence
