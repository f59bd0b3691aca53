/*
 * Runs the Java probe for one JVM process and turns its named reply fields into evidence files: a
 * summary text with cpu and mem hotspot lines, folded stacks with a flame graph, and the raw
 * jstack, memory and heap texts. javaTop later reads that summary back. It takes the first line
 * carrying the kind's prefix and splits it on double spaces, so the summary's hotspot lines must
 * keep the format Line writes.
 */
#include "evidence/jvm.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "evidence/files.h"
#include "evidence/flamegraph.h"
#include "evidence/hotspot.h"
#include "probewire/client.h"

namespace vesk::evidence {

// Every file write is attempted even after one fails. The first failure among the stacks, flame
// graph and raw texts is returned; the summary's own status is returned only when all of those
// succeeded.
Status CollectJava(const std::string& dir, int64_t pid, int64_t seconds) {
  const std::string id = itoa(pid);
  // At least one second, so a zero or negative request still samples. The probe gets 25 s beyond
  // the sampling time before it is cut off.
  seconds = std::max<int64_t>(1, seconds);
  probewire::ProbeRun r =
      probewire::RunProbe({"java", id, itoa(seconds)}, std::chrono::seconds(seconds + 25));
  const probewire::Fields& f = r.fields;
  // Values are escaped for control characters before they enter the summary text, while the folded
  // stacks and raw texts below take the unescaped field.
  auto field = [&](const char* name) { return base::escapeControl(probewire::field(f, name)); };
  std::string text =
      base::sprintf("java profile of pid %d: %s thread dumps over %ds (attach listener)\n", pid,
                    field("dumps").empty() ? std::string("no") : field("dumps"), seconds);
  model::Hotspot cpu, mem;
  cpu.Kind = "cpu";
  cpu.Func = field("cpu_func");
  cpu.Location = field("cpu_location");
  cpu.Evidence = field("cpu_evidence");
  mem.Kind = "mem";
  mem.Func = field("mem_func");
  mem.Location = field("mem_location");
  mem.Evidence = field("mem_evidence");
  // A hotspot line is written only when Func is set, even if Location or Evidence came back.
  if (!cpu.Func.empty()) text += Line(cpu) + "\n";
  if (!mem.Func.empty()) text += Line(mem) + "\n";
  for (const char* note : {"error", "note", "perfmap"})
    if (std::string v = field(note); !v.empty()) text += std::string(note) + ": " + v + "\n";
  if (!r.ended.empty()) text += base::escapeControl(r.ended) + "\n";
  Status err;
  FoldedStacks stacks = FoldedStacks::parse(probewire::field(f, "folded"));
  if (!stacks.empty()) {
    err = writeFile(dir, "java-stacks-" + id + ".folded", stacks.text());
    FlameGraphOptions fo;
    fo.title = "Java stacks of pid " + id + " by CPU";
    fo.unit = "ms";
    Status svg = writeFile(dir, "java-flame-" + id + ".svg", RenderFlameGraph(stacks, fo));
    // Keeps the first error, so a failed stacks write is not hidden by a successful SVG write.
    if (err.ok()) err = svg;
  }
  for (const auto& [name, file] : {std::pair<const char*, std::string>{"jstack", "jstack-"},
                                   {"memory", "jvm-memory-"},
                                   {"heap", "jvm-heap-"}}) {
    const std::string v = probewire::field(f, name);
    if (v.empty()) continue;
    Status st = writeFile(dir, file + id + ".txt", v);
    if (err.ok()) err = st;
  }
  Status summary = writeFile(dir, "java-" + id + ".txt", text);
  return err.ok() ? summary : err;
}

model::Hotspot javaTop(const std::string& path, const std::string& kind) {
  model::Hotspot h;
  h.Kind = kind;
  Result<std::string> text = base::readFile(path);
  if (!text.ok()) return h;
  const std::string prefix = "hotspot(" + kind + "): ";
  base::eachLine(*text, [&](std::string_view line) {
    // Only the first matching line counts; once Func is set, later lines return at once.
    if (!h.Func.empty() || line.rfind(prefix, 0) != 0) return;
    std::string_view rest = line.substr(prefix.size());
    std::vector<std::string> fields;
    size_t pos = 0;
    // Splits at most twice on two spaces, so the evidence part keeps any double spaces of its own.
    // Example: "f  A.java:10  62%" gives three fields. "f  62%" gives two, and the second is taken
    // as Evidence, not Location.
    while (fields.size() < 2) {
      size_t sep = rest.find("  ", pos);
      if (sep == std::string_view::npos) break;
      fields.emplace_back(rest.substr(pos, sep - pos));
      pos = sep + 2;
    }
    fields.emplace_back(rest.substr(pos));
    h.Func = fields[0];
    if (fields.size() == 3) {
      h.Location = fields[1];
      h.Evidence = fields[2];
    } else if (fields.size() == 2) {
      h.Evidence = fields[1];
    }
  });
  return h;
}

}  // namespace vesk::evidence
