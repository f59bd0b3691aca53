// The readers of a JVM's answers: thread dumps and the Java profile over several of
// them, hsperfdata counter files and the memory verdict, and attach replies.
//
// Byte 0 picks the reader; mode 4 lays the rest over a well-formed counter file at
// an offset taken from the input, so the walk meets lies deep inside valid entries.
#include <string>

#include "fuzz_support.h"
#include "probe/jvm_parse.h"
#include "probe/names.h"

namespace {

using vesk::fuzz::check;
using namespace vesk::probe;

bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

void checkHotspot(const JavaHotspot& h) {
  check(oneLine(h.Func) && oneLine(h.Location) && oneLine(h.Evidence));
  check(h.Func.empty() == h.Evidence.empty());
}

void dump(std::string_view in) {
  ThreadDump d = ParseThreadDump(in);
  check(d.Threads.size() <= kMaxJavaThreads);
  for (const JavaThread& t : d.Threads) {
    check(oneLine(t.Name) && t.Name.size() <= kMaxName + 3 && t.Tid >= 0);
    check(t.Frames.size() <= kMaxJavaFrames);
    for (const JavaFrame& f : t.Frames) check(oneLine(FrameText(f)));
  }
}

// Dumps separated by "\n====\n"; every thread burns 10 ms more at each.
void profile(std::string_view in) {
  JavaProfile p(1 << 16);
  int64_t step = 0;
  for (std::string_view part : vesk::fuzz::cut(in, "\n====\n")) {
    std::map<int64_t, int64_t> cpu;
    for (const JavaThread& t : ParseThreadDump(part).Threads) cpu[t.Tid] = 10 * step;
    p.add(part, cpu);
    ++step;
  }
  check(p.lastDump().size() <= (1 << 16));
  for (const auto& [stack, ms] : p.folded()) check(oneLine(stack) && ms > 0);
  checkHotspot(p.hotspot());
}

void counters(std::string_view in) {
  auto c = ParseHsperfdata(in);
  if (!c) return;
  check(c->Longs.size() + c->Strings.size() <= kMaxPerfCounters);
  JvmMemory m = ReadJvmMemory(*c);
  checkHotspot(MemoryHotspot(m));
  (void)FormatJvmMemory(m);
}

// A small valid file: three counters, little endian.
std::string validCounters() {
  std::string entries;
  int32_t count = 0;
  auto put = [](std::string* s, int32_t v) { s->append(reinterpret_cast<char*>(&v), 4); };
  for (const char* name : {"sun.gc.generation.1.capacity", "sun.gc.generation.1.maxCapacity",
                           "sun.gc.generation.1.space.0.used"}) {
    std::string e, n(name);
    const int32_t dataOff = static_cast<int32_t>(20 + n.size() + 1);
    put(&e, dataOff + 8);
    put(&e, 20);
    put(&e, 0);
    e += "J\x01\x02\x03";
    put(&e, dataOff);
    e += n + '\0' + std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8);
    entries += e;
    ++count;
  }
  std::string out("\xca\xfe\xc0\xc0\x01\x02\x00\x01", 8);
  put(&out, static_cast<int32_t>(32 + entries.size()));
  put(&out, 0);
  out.append(8, '\0');
  put(&out, 32);
  put(&out, count);
  return out + entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      dump(in);
      break;
    case 1:
      profile(in);
      break;
    case 2:
      counters(in);
      break;
    case 3: {
      auto r = ParseAttachReply(in);
      check(r.ok() || !r.error().empty());
      auto h = HeapInfoText(in, 4096);
      if (h) check(h->size() <= 4096 + 3);
      break;
    }
    default: {
      std::string file = validCounters();
      if (in.empty()) break;
      size_t at = static_cast<uint8_t>(in[0]) % file.size();
      std::string_view patch = in.substr(1);
      file.replace(at, std::min(patch.size(), file.size() - at), patch);
      counters(file);
      break;
    }
  }
  return 0;
}
