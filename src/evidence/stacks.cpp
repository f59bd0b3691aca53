/*
 * Runs the external sampling probe against another process and turns its reply into folded stacks
 * plus counters, then writes them as evidence files. SampleStacks rejects bad or self pids, runs
 * the probe with a deadline ten seconds past the sampling time, and copies its named fields into
 * StackSamples. CollectNativeSamples calls it for at least one second and writes a summary text.
 * When there are stacks it also writes the folded file and a flame graph. native-stacks-<pid>.txt
 * is written on every path, so a reason for missing samples always lands there.
 */
#include "evidence/stacks.h"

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
#include "probewire/client.h"

namespace vesk::evidence {

namespace {

// Used only in the summary text and never passed to the probe, so it must match the probe's own
// rate.
constexpr int kSampleHz = 50;

// Whether pid names a thread group of this very process (the pid or one of its threads).
bool isSelf(const std::string& procRoot, int64_t pid) {
  // The direct check catches the process itself; the Tgid lookup below also catches a thread id of
  // this process, whose Tgid is our pid.
  if (pid == static_cast<int64_t>(::getpid())) return true;
  // An unreadable status file (process gone, or a procRoot without it) ends the loop at once and
  // yields false.
  std::ifstream in(procRoot + "/" + itoa(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at 0 is a prefix test; atoll skips the whitespace after "Tgid:".
    if (line.rfind("Tgid:", 0) == 0)
      return std::atoll(line.c_str() + 5) == static_cast<int64_t>(::getpid());
  }
  return false;
}

// A missing, empty or non-numeric field reads as 0.
int64_t number(const probewire::Fields& f, const char* name) {
  return std::atoll(probewire::field(f, name).c_str());
}

double real(const probewire::Fields& f, const char* name) {
  return std::atof(probewire::field(f, name).c_str());
}

}  // namespace

Result<StackSamples> SampleStacks(int64_t pid, const StackSampleOptions& options) {
  using R = Result<StackSamples>;
  // Rejected before isSelf, so 0 and negative values never reach /proc or the probe.
  if (pid <= 0) return R::Fail("invalid pid " + itoa(pid));
  if (isSelf(options.procRoot, pid))
    return R::Fail("pid " + itoa(pid) + " is this daemon: it never stops itself");
  // A negative duration becomes 0. For 2.5 s the probe gets "2.500" and a deadline of 1000 × (2.5
  // + 10) = 12500 ms, leaving ten seconds for attaching, unwinding and replying.
  const double seconds = std::max(0.0, options.seconds);
  probewire::ProbeRun run =
      probewire::RunProbe({options.job, itoa(pid), base::sprintf("%.3f", seconds)},
                          std::chrono::milliseconds(static_cast<int64_t>(1000 * (seconds + 10))));
  const probewire::Fields& f = run.fields;
  // No fields at all means the probe gave no reply; run.ended explains why when it is set.
  if (f.empty()) return R::Fail(run.ended.empty() ? "probe ended without a result" : run.ended);
  // An error field from the probe wins over any partial data in the reply.
  if (std::string err = probewire::field(f, "error"); !err.empty()) return R::Fail(err);
  StackSamples out;
  out.stacks = FoldedStacks::parse(probewire::field(f, "folded"));
  StackSampleStats& st = out.stats;
  st.rounds = number(f, "rounds");
  st.samples = number(f, "samples");
  st.failures = number(f, "failures");
  st.idle = number(f, "idle");
  st.threads = number(f, "threads");
  st.totalStopMs = real(f, "total_stop_ms");
  st.maxStopMs = real(f, "max_stop_ms");
  st.elapsedSec = real(f, "elapsed_sec");
  st.note = probewire::field(f, "note");
  // Kept even on success, so the summary can say the probe did not finish normally.
  st.probeEnded = run.ended;
  return out;
}

namespace {

// The innermost frames with their counts, largest first, at most n.
std::vector<std::pair<std::string, int64_t>> topLeaves(const FoldedStacks& stacks, size_t n) {
  // Sums counts per leaf, the text after the last ';' or the whole line for a one-frame stack:
  // "main;f;g" 3 and "main;g" 2 give g 5. The map yields name order, and stable_sort keeps it
  // among equal counts, so ties list alphabetically.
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

Status CollectNativeSamples(const std::string& dir, int64_t pid, int64_t seconds,
                            const std::string& job) {
  const std::string id = itoa(pid);
  StackSampleOptions options;
  options.job = job;
  // A duration of 0 or less samples for one second.
  options.seconds = static_cast<double>(std::max<int64_t>(1, seconds));
  Result<StackSamples> r = SampleStacks(pid, options);
  // On failure only the summary file is written, holding the escaped reason, and its write status
  // is returned.
  if (!r.ok())
    return writeFile(
        dir, "native-stacks-" + id + ".txt",
        "[unavailable] stack sampling of pid " + id + ": " + base::escapeControl(r.error()) + "\n");
  const StackSampleStats& st = r->stats;
  std::string text = base::sprintf(
      "stack samples of pid %d: %d stacks of %d threads in %d rounds over %.1fs at %d Hz "
      "(ptrace; unwound by vesk-probe)\n"
      "target stopped: %.1f ms in total, %.3f ms per stack on average, %.3f ms at most\n"
      "failed unwindings: %d; sleeping threads passed over: %d\n",
      pid, st.samples, st.threads, st.rounds, st.elapsedSec, kSampleHz, st.totalStopMs,
      st.samples + st.failures > 0 ? st.totalStopMs / static_cast<double>(st.samples + st.failures)
                                   : 0.0,
      st.maxStopMs, st.failures, st.idle);
  if (!st.note.empty()) text += "ended early: " + base::escapeControl(st.note) + "\n";
  if (!st.probeEnded.empty()) text += base::escapeControl(st.probeEnded) + "\n";
  Status err;
  if (r->stacks.empty()) {
    // Idle threads and no failures means the target was asleep, not that sampling broke.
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
    // Keeps the first failure: a folded-file error is reported before an SVG error.
    if (err.ok()) err = svg;
  }
  Status summary = writeFile(dir, "native-stacks-" + id + ".txt", text);
  // The summary is written even when the folded or SVG write failed, and an earlier error takes
  // precedence over the summary's own status.
  return err.ok() ? summary : err;
}

}  // namespace vesk::evidence
