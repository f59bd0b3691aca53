/*
 * Turns what a HotSpot JVM hands back into data and reports: attach replies, thread dumps, the
 * binary hsperfdata file, a memory summary and a sampled CPU profile. ParseAttachReply checks the
 * status line, and its text goes on to ParseThreadDump or HeapInfoText. ParseHsperfdata yields
 * PerfCounters, which ReadJvmMemory turns into a JvmMemory that FormatJvmMemory and MemoryHotspot
 * report. JavaProfile::add takes successive dumps with per-thread CPU times, in time order, and
 * charges CPU to folded stacks and top frames through see and charge; folded, foldedText and
 * hotspot read the result. Every name or text taken from the JVM passes through clean, which
 * escapes control characters and bounds length.
 */
#include "probe/jvm_parse.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "probe/names.h"

namespace vesk::probe {

namespace {

// s with control characters escaped (keepLines keeps \n and \t), cut so that at
// most max bytes of it are kept, followed by "..." when cut.
std::string clean(std::string_view s, size_t max = kMaxName, bool keepLines = false) {
  std::string out;
  // The 3 extra bytes leave room for the "..." marker.
  out.reserve(std::min(s.size(), max) + 3);
  for (unsigned char c : s) {
    char piece[4] = {static_cast<char>(c)};
    size_t n = 1;
    // Control characters other than the kept \n and \t, and DEL, become a four-byte escape: byte
    // 0x1b becomes "\x1b".
    if ((c < 0x20 && !(keepLines && (c == '\n' || c == '\t'))) || c == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = hex[c >> 4];
      piece[3] = hex[c & 15];
      n = 4;
    }
    // A piece is kept whole or not at all, so an escape is never split; "..." is added beyond max,
    // so the result can reach max + 3 bytes.
    if (out.size() + n > max) {
      out += "...";
      break;
    }
    out.append(piece, n);
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view trimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// Also drops '\r', so CRLF line ends leave no trace.
std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Calls f on each line of text (without its '\n').
template <class F>
void eachLine(std::string_view text, F f) {
  // f returns false to stop early. Empty lines in the middle are passed as empty views, but a
  // final '\n' yields no empty last line, because the loop ends once text is empty.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

// The hexadecimal number at the start of s ("0x" already removed), -1 without one.
int64_t parseHex(std::string_view s) {
  int64_t v = 0;
  size_t i = 0;
  // At most 15 hex digits are read, so v stays below 2^60 and cannot overflow int64; further
  // digits are ignored. "1a2b ..." gives 0x1a2b = 6699.
  for (; i < s.size() && i < 15; ++i) {
    char c = s[i];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) break;
    v = v * 16 + d;
  }
  return i == 0 ? -1 : v;
}

// The decimal number (with an optional fraction) at the start of s, -1 without one.
double parseDecimal(std::string_view s) {
  double v = 0;
  size_t i = 0;
  // At most 18 integer digits. "1.5ms" gives 1, then 0.5 is added for 1.5; ".5" has no leading
  // digit and gives -1.
  for (; i < s.size() && i < 18 && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  if (i == 0) return -1;
  if (i < s.size() && s[i] == '.') {
    double scale = 0.1;
    for (++i; i < s.size() && i < 30 && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
      v += (s[i] - '0') * scale;
  }
  return v;
}

// A header line of one thread: "\"name\" #1 daemon prio=5 os_prio=0 cpu=1.5ms ... nid=0x1a2b ...".
// The name may hold anything, quotes included, so the fields are searched from the
// right end of the line, where the name cannot reach.
bool parseThreadHeader(std::string_view line, JavaThread* t) {
  if (line.size() < 2 || line[0] != '"') return false;
  // The last " nid=0x" on the line is taken, so one inside the name does not matter.
  size_t nid = line.rfind(" nid=0x");
  if (nid == std::string_view::npos) return false;
  // The leftmost known field after the name is looked for, falling back from os_prio to prio, then
  // tid, then nid itself.
  size_t fields = line.rfind(" os_prio=", nid);
  if (fields == std::string_view::npos) fields = line.rfind(" prio=", nid);
  if (fields == std::string_view::npos) fields = line.rfind(" tid=", nid);
  if (fields == std::string_view::npos) fields = nid;
  // The last quote before those fields closes the name; close == 0 would be the opening quote
  // only.
  size_t close = line.rfind('"', fields);
  if (close == std::string_view::npos || close == 0) return false;
  // nid + 7 skips " nid=0x".
  t->Tid = parseHex(line.substr(nid + 7));
  if (t->Tid < 0) return false;
  // A name such as a" b (quote inside) stays whole, because close is the last quote before the
  // fields.
  t->Name = clean(line.substr(1, close - 1));
  // attrs is everything between the closing quote and " nid=", where daemon, prio and cpu sit.
  std::string_view attrs = line.substr(close + 1, nid - close - 1);
  size_t cpu = attrs.rfind(" cpu=");
  // Without " cpu=", CpuMs keeps JavaThread's default.
  if (cpu != std::string_view::npos) t->CpuMs = parseDecimal(attrs.substr(cpu + 5));
  // " daemon" sits between the name and the priority fields.
  size_t prio = attrs.find(" prio=");
  // With no " prio=", find returns npos and the whole of attrs is searched.
  t->Daemon = attrs.substr(0, prio).find(" daemon") != std::string_view::npos;
  return true;
}

// "at pkg.Class.method(Source)" with the "at " already removed.
JavaFrame parseFrame(std::string_view s) {
  JavaFrame f;
  s = trimRight(s);
  // A source part is sought only when the line ends in ')'. "Foo.bar(Native Method)" gives Func
  // "Foo.bar" and Location "Native Method".
  size_t open = s.empty() || s.back() != ')' ? std::string_view::npos : s.rfind('(');
  if (open == std::string_view::npos) {
    f.Func = clean(s);
    return f;
  }
  f.Func = clean(s.substr(0, open));
  // The text inside the outer parentheses.
  std::string_view src = s.substr(open + 1, s.size() - open - 2);
  // "java.base@17.0.15/Thread.java:840", "app//Main.java:3": the module and loader go.
  size_t slash = src.rfind('/');
  if (slash != std::string_view::npos) src.remove_prefix(slash + 1);
  f.Location = clean(src);
  return f;
}

// The first line of text, cut and cleaned, for an error message.
std::string firstLine(std::string_view text) {
  text = trimLeft(text);
  return clean(trimRight(text.substr(0, text.find('\n'))), 200);
}

// Failures a JVM reports with status 0, in the first line of its text.
bool failureText(std::string_view text) {
  // The first non-blank line, trimmed of spaces and tabs on both sides.
  std::string_view first = trimRight(trimLeft(text).substr(0, trimLeft(text).find('\n')));
  if (startsWith(first, "java.lang.") || startsWith(first, "javax.") ||
      startsWith(first, "jdk.internal.")) {
    // The class name is whatever precedes the first colon: "java.lang.IllegalArgumentException:
    // bad" matches through "Exception".
    size_t colon = first.find(':');
    std::string_view cls = first.substr(0, colon);
    if (cls.find("Exception") != std::string_view::npos ||
        cls.find("Error") != std::string_view::npos)
      return true;
  }
  static const char* const kPrefixes[] = {"Unknown diagnostic command",
                                          "Command not found",
                                          "Could not ",
                                          "Operation not permitted",
                                          "Native memory tracking is not enabled",
                                          "Permission denied",
                                          "Error:"};
  for (const char* p : kPrefixes)
    if (startsWith(first, p)) return true;
  return false;
}

std::string percent(double share) {
  char buf[32];
  // share 0.1234 prints "12.3%".
  std::snprintf(buf, sizeof buf, "%.1f%%", share * 100);
  return buf;
}

std::string bytesText(int64_t n) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  // Divides by 1024 until below 1024 or at TiB: 1536 gives "1.5 KiB", 512 stays "512 B", and
  // negative n always stays in bytes.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[48];
  if (u == 0)
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  else
    std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[u]);
  return buf;
}

// Whole percent, rounded down so that 99.6% does not read "100% full".
int wholePercent(int64_t used, int64_t max) {
  // A non-positive max or used gives 0, avoiding a division by zero.
  if (max <= 0 || used <= 0) return 0;
  double p = static_cast<double>(used) * 100 / static_cast<double>(max);
  // Capped at 1000; used 996 of max 1000 is 99.6 and reads 99.
  return p >= 1000 ? 1000 : static_cast<int>(p);
}

}  // namespace

Result<std::string> ParseAttachReply(std::string_view raw) {
  size_t nl = raw.find('\n');
  // The first line is the numeric status; the rest is the command's text.
  std::string_view status = trimRight(raw.substr(0, nl));
  // Only an empty or all-blank reply with no newline is "empty"; a reply starting with "\n" fails
  // below as having no status.
  if (nl == std::string_view::npos && status.empty())
    return Result<std::string>::Fail("empty attach reply");
  // The status must be at most 10 characters: an optional '-' and at least one digit. "-" alone or
  // "ok" is refused.
  bool digits = !status.empty() && status.size() <= 10;
  size_t i = status.size() > 0 && status[0] == '-' ? 1 : 0;
  if (i == status.size()) digits = false;
  for (; digits && i < status.size(); ++i) digits = status[i] >= '0' && status[i] <= '9';
  if (!digits) return Result<std::string>::Fail("attach reply without a status: " + firstLine(raw));
  std::string_view text = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
  // Compared as text, so "00" counts as a failing status too.
  if (status != "0")
    return Result<std::string>::Fail("attach status " + std::string(status) +
                                     (text.empty() ? "" : ": " + firstLine(text)));
  // A JVM may answer status 0 with an exception or error message as its text; that is turned into
  // a failure here.
  if (failureText(text)) return Result<std::string>::Fail("JVM: " + firstLine(text));
  return std::string(text);
}

Result<std::string> HeapInfoText(std::string_view raw, size_t maxBytes) {
  auto text = ParseAttachReply(raw);
  if (!text) return text;
  // Newlines and tabs survive, other control characters are escaped, and the text is cut at
  // maxBytes plus "...".
  return clean(*text, maxBytes, true);
}

std::string FrameText(const JavaFrame& f) {
  // Gives "Foo.bar (Main.java:3)", or just the function when there is no location.
  return f.Location.empty() ? f.Func : f.Func + " (" + f.Location + ")";
}

ThreadDump ParseThreadDump(std::string_view text) {
  ThreadDump d;
  JavaThread* cur = nullptr;
  eachLine(text, [&](std::string_view line) {
    // Thread headers are the lines whose first character is a quote.
    if (!line.empty() && line[0] == '"') {
      JavaThread t;
      if (parseThreadHeader(trimRight(line), &t)) {
        // Returning false stops the walk at kMaxJavaThreads; the rest of the dump is ignored.
        if (d.Threads.size() >= kMaxJavaThreads) return false;
        d.Threads.push_back(std::move(t));
        // cur points into the vector; it is reset after each push_back, so a reallocation never
        // leaves it pointing at an old element.
        cur = &d.Threads.back();
      } else {
        // Lines after an unreadable header belong to no thread, not to the one before.
        cur = nullptr;
      }
      return true;
    }
    if (cur == nullptr) return true;
    std::string_view s = trimLeft(line);
    if (startsWith(s, "java.lang.Thread.State: ")) {
      // 24 is the length of the prefix. Only the first word is kept: "WAITING (on object monitor)"
      // gives "WAITING".
      std::string_view st = s.substr(24);
      cur->State = clean(trimRight(st.substr(0, st.find(' '))), 40);
    } else if (startsWith(s, "at ") && cur->Frames.size() < kMaxJavaFrames) {
      cur->Frames.push_back(parseFrame(s.substr(3)));
    }
    return true;
  });
  return d;
}

// ---- hsperfdata ----

namespace {

// Bounds-checked reads of 32- and 64-bit values from a byte view, in the byte order chosen by
// little.
class Bytes {
 public:
  Bytes(std::string_view b, bool little) : b_(b), little_(little) {}
  bool u32(size_t at, uint32_t* out) const {
    // Written as a subtraction, so a huge at cannot overflow at + 4.
    if (at > b_.size() || b_.size() - at < 4) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(b_.data() + at);
    *out = little_ ? p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24
                   : static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
    return true;
  }
  bool i64(size_t at, int64_t* out) const {
    uint32_t a, b;
    if (!u32(at, &a) || !u32(at + 4, &b)) return false;
    uint64_t v =
        little_ ? (static_cast<uint64_t>(b) << 32 | a) : (static_cast<uint64_t>(a) << 32 | b);
    // memcpy gives the signed value of the same bits without an implementation-defined conversion.
    std::memcpy(out, &v, sizeof v);
    return true;
  }
  // Not bounds-checked; callers must pass at < size.
  uint8_t u8(size_t at) const { return static_cast<uint8_t>(b_[at]); }
  // at must not exceed the size, or substr throws.
  std::string_view view(size_t at, size_t n) const { return b_.substr(at, n); }

 private:
  std::string_view b_;
  bool little_;
};

// The prologue: magic at 0, byte order at 4, major version at 5, accessible flag at 7, used at 8,
// entry offset at 24, entry count at 28.
constexpr size_t kPrologueSize = 32;
// An entry header: length at 0, name offset at 4, vector length at 8, type at 12, data offset at
// 16.
constexpr size_t kEntryHeaderSize = 20;

}  // namespace

Result<PerfCounters> ParseHsperfdata(std::string_view bytes) {
  using R = Result<PerfCounters>;
  if (bytes.size() < kPrologueSize) return R::Fail("hsperfdata too short");
  static const unsigned char kMagic[] = {0xca, 0xfe, 0xc0, 0xc0};
  if (std::memcmp(bytes.data(), kMagic, 4) != 0) return R::Fail("not an hsperfdata file (magic)");
  const uint8_t order = static_cast<uint8_t>(bytes[4]);
  // Byte 4 selects the order: 1 is little-endian, 0 big-endian.
  if (order > 1) return R::Fail("hsperfdata byte order unknown");
  const uint8_t major = static_cast<uint8_t>(bytes[5]);
  if (major != 2) return R::Fail("hsperfdata version " + std::to_string(major) + " not supported");
  // A zero accessible byte means the JVM has not finished setting up the file.
  if (bytes[7] == 0) return R::Fail("hsperfdata not yet accessible");
  Bytes b(bytes, order == 1);
  uint32_t used = 0, entryOffset = 0, numEntries = 0;
  (void)b.u32(8, &used);  // the prologue is inside bytes: checked above
  (void)b.u32(24, &entryOffset);
  (void)b.u32(28, &numEntries);
  // The file may be longer than what the JVM filled, and "used" may lie either way.
  const size_t end = std::min<size_t>(bytes.size(), used);
  PerfCounters out;
  size_t at = entryOffset;
  // At most four times kMaxPerfCounters entries are visited, however many numEntries claims.
  for (uint32_t i = 0; i < numEntries && i < kMaxPerfCounters * 4; ++i) {
    // Stops when the next entry would start inside the prologue, past end, or without room for its
    // header.
    if (at < kPrologueSize || at > end || end - at < kEntryHeaderSize) break;
    uint32_t entryLen = 0, nameOff = 0, vecLen = 0, dataOff = 0;
    (void)b.u32(at, &entryLen);
    (void)b.u32(at + 4, &nameOff);
    (void)b.u32(at + 8, &vecLen);
    (void)b.u32(at + 16, &dataOff);
    const char type = static_cast<char>(b.u8(at + 12));
    // entryLen is at least the header size, so at always advances and the loop cannot stall.
    if (entryLen < kEntryHeaderSize || entryLen > end - at) break;
    const std::string_view entry = b.view(at, entryLen);
    at += entryLen;
    // The name must start after the header and end in a NUL inside the entry, with at least one
    // byte; otherwise the entry is skipped.
    if (nameOff < kEntryHeaderSize || nameOff >= entry.size()) continue;
    size_t nul = entry.find('\0', nameOff);
    if (nul == std::string_view::npos || nul == nameOff) continue;
    std::string name = clean(entry.substr(nameOff, nul - nameOff), 200);
    // data may be empty when dataOff equals the entry size; the type checks below reject that.
    if (dataOff < kEntryHeaderSize || dataOff > entry.size()) continue;
    const std::string_view data = entry.substr(dataOff);
    // Stops once kMaxPerfCounters counters of both kinds are kept; a repeated name overwrites the
    // earlier value.
    if (out.Longs.size() + out.Strings.size() >= kMaxPerfCounters) break;
    // 'J' with no vector length is a single 64-bit long.
    if (type == 'J' && vecLen == 0 && data.size() >= 8) {
      int64_t v = 0;
      (void)Bytes(data, order == 1).i64(0, &v);
      out.Longs[std::move(name)] = v;
    } else if (type == 'B' && vecLen > 0 && vecLen <= data.size()) {
      std::string_view s = data.substr(0, vecLen);
      out.Strings[std::move(name)] = clean(s.substr(0, s.find('\0')), 1024);
    }
  }
  return out;
}

JvmMemory ReadJvmMemory(const PerfCounters& c) {
  auto get = [&](const std::string& name, int64_t fallback = 0) {
    auto it = c.Longs.find(name);
    // Missing counters give fallback; negative values are clamped to 0.
    return it == c.Longs.end() ? fallback : std::max<int64_t>(it->second, 0);
  };
  auto has = [&](const std::string& name) { return c.Longs.count(name) > 0; };
  JvmMemory m;
  if (auto it = c.Strings.find("sun.gc.policy.name"); it != c.Strings.end())
    m.Collector = it->second;
  // A generation without a name counts as young only when it is generation 0.
  auto isYoung = [&](int g) {
    auto name = c.Strings.find("sun.gc.generation." + std::to_string(g) + ".name");
    if (name == c.Strings.end()) return g == 0;
    return name->second == "young" || name->second == "new";
  };
  // A collector with one generation (ZGC) calls it "old"; it is the whole heap.
  bool generational = false;
  // Generational when any generation that has a capacity is young.
  for (int g = 0; g < 4; ++g)
    generational |= has("sun.gc.generation." + std::to_string(g) + ".capacity") && isYoung(g);
  int64_t genMaxSum = 0, genMaxBiggest = 0;
  // Up to 4 generations of up to 8 spaces each are read.
  for (int g = 0; g < 4; ++g) {
    const std::string gen = "sun.gc.generation." + std::to_string(g) + ".";
    if (!has(gen + "capacity")) continue;
    int64_t gmax = get(gen + "maxCapacity");
    genMaxSum += gmax;
    genMaxBiggest = std::max(genMaxBiggest, gmax);
    m.HeapCapacity += get(gen + "capacity");
    const bool young = isYoung(g);
    for (int s = 0; s < 8; ++s) {
      const std::string sp = gen + "space." + std::to_string(s) + ".";
      if (!has(sp + "used")) continue;
      JvmSpace space;
      auto sname = c.Strings.find(sp + "name");
      std::string raw = sname == c.Strings.end() ? "" : sname->second;
      // Raw "s1" becomes "survivor 1"; unnamed young spaces become "young space <n>".
      if (raw == "eden")
        space.Name = "eden";
      else if (raw == "s0" || raw == "s1")
        space.Name = std::string("survivor ") + raw[1];
      else if (!young)
        space.Name = generational ? "old generation" : "heap space";
      else
        space.Name = raw.empty() ? "young space " + std::to_string(s) : raw;
      space.Used = get(sp + "used");
      space.Capacity = get(sp + "capacity");
      // A space without its own maxCapacity takes its generation's maximum when old, 0 when young.
      space.Max = get(sp + "maxCapacity", young ? 0 : gmax);
      m.HeapUsed += space.Used;
      m.Spaces.push_back(std::move(space));
    }
  }
  // G1 reports the whole heap's maximum for each generation; the others split it.
  m.HeapMax = m.Collector == "GarbageFirst" ? genMaxBiggest : genMaxSum;
  // Metaspace and class space are listed as spaces but are not added to HeapUsed.
  for (auto [key, label] : {std::pair{"sun.gc.metaspace.", "metaspace"},
                            std::pair{"sun.gc.compressedclassspace.", "class space"}}) {
    const std::string k = key;
    if (!has(k + "used")) continue;
    m.Spaces.push_back({label, get(k + "used"), get(k + "capacity"), get(k + "maxCapacity")});
  }
  // -1 marks a counter the JVM did not publish.
  m.ThreadsLive = has("java.threads.live") ? get("java.threads.live") : -1;
  m.ThreadsDaemon = has("java.threads.daemon") ? get("java.threads.daemon") : -1;
  m.ThreadsPeak = has("java.threads.livePeak") ? get("java.threads.livePeak") : -1;
  return m;
}

std::string FormatJvmMemory(const JvmMemory& m) {
  std::string out;
  if (!m.Collector.empty()) out += "collector: " + m.Collector + "\n";
  auto line = [&](const std::string& name, int64_t used, int64_t cap, int64_t max) {
    out += name + ": used " + bytesText(used) + ", capacity " + bytesText(cap);
    // Max and percent are shown only when max is known.
    if (max > 0)
      out += ", max " + bytesText(max) + " (" + std::to_string(wholePercent(used, max)) + "%)";
    out += "\n";
  };
  // The heap line is left out when neither capacity nor maximum is known.
  if (m.HeapMax > 0 || m.HeapCapacity > 0) line("heap", m.HeapUsed, m.HeapCapacity, m.HeapMax);
  for (const JvmSpace& s : m.Spaces) line(s.Name, s.Used, s.Capacity, s.Max);
  // The thread line needs the live count; a missing daemon or peak count prints as 0.
  if (m.ThreadsLive >= 0)
    out += "threads: " + std::to_string(m.ThreadsLive) + " live, " +
           std::to_string(std::max<int64_t>(m.ThreadsDaemon, 0)) + " daemon, " +
           std::to_string(std::max<int64_t>(m.ThreadsPeak, 0)) + " peak\n";
  return out;
}

JavaHotspot MemoryHotspot(const JvmMemory& m) {
  struct Candidate {
    std::string name;
    int64_t used, max;
  };
  std::vector<Candidate> cands;
  if (m.HeapMax > 0) cands.push_back({"heap", m.HeapUsed, m.HeapMax});
  for (const JvmSpace& s : m.Spaces) {
    // Eden, survivor and young-named spaces are never candidates.
    if (s.Name == "eden" || s.Name.rfind("survivor", 0) == 0 || s.Name.rfind("young", 0) == 0)
      continue;
    if (s.Max > 0) cands.push_back({s.Name, s.Used, s.Max});
  }
  // With no candidate the returned hotspot is empty.
  if (cands.empty()) return {};
  auto share = [](const Candidate& c) {
    return static_cast<double>(c.used) / static_cast<double>(c.max);
  };
  // The heap as a whole counts young objects that the next collection frees, so it
  // is named only when there is no old generation to name (a single-generation
  // collector).
  const bool hasOld = std::any_of(cands.begin(), cands.end(), [](const Candidate& c) {
    return c.name == "old generation" || c.name == "heap space";
  });
  const Candidate* best = nullptr;
  for (const Candidate& c : cands) {
    if (hasOld && c.name == "heap") continue;
    // The highest used/max share wins; on a tie the earlier candidate stays, because the
    // comparison is strict.
    if (best == nullptr || share(c) > share(*best)) best = &c;
  }
  JavaHotspot h;
  // Old generation 900 MiB of 1 GiB: 900/1024 is 87.9%, rounded down to "old generation 87% full".
  h.Func = best->name + " " + std::to_string(wholePercent(best->used, best->max)) + "% full";
  h.Location = "used " + bytesText(best->used) + " of " + bytesText(best->max);
  h.Evidence = "hsperfdata:";
  // Every candidate is listed, the heap included even when it was passed over.
  for (size_t i = 0; i < cands.size(); ++i)
    h.Evidence += (i ? ", " : " ") + cands[i].name + " " +
                  std::to_string(wholePercent(cands[i].used, cands[i].max)) + "%";
  return h;
}

// ---- The Java CPU profile ----

namespace {
// Caps on distinct stacks and on the bytes of their keys; CPU for new stacks beyond them goes to
// kMoreStacks.
constexpr size_t kMaxStacks = 50000;
constexpr size_t kMaxFoldedBytes = 16u << 20;
constexpr const char* kMoreStacks = "[more]";

// ';' separates folded frames. Names are already free of line breaks.
std::string foldName(std::string_view s) {
  std::string out(s);
  // A ';' in a name would split a frame in two.
  std::replace(out.begin(), out.end(), ';', ':');
  return out;
}

// "GC Thread#3" -> "GC Thread#", "C2 CompilerThread1" -> "C2 CompilerThread": one
// bar per kind of JVM thread.
std::string jvmThreadKind(std::string_view name) {
  while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  // Trailing digits are stripped, so all threads of one kind fold into one bar.
  return "[jvm] " + std::string(name);
}
}  // namespace

std::map<int64_t, JavaProfile::Seen> JavaProfile::see(const ThreadDump& d,
                                                      const std::map<int64_t, int64_t>& cpu) {
  std::map<int64_t, Seen> out;
  for (const JavaThread& t : d.Threads) {
    Seen s;
    auto it = cpu.find(t.Tid);
    // The /proc CPU time is preferred; the dump's cpu= value is used when the tid is missing from
    // cpu.
    s.cpuMs = it != cpu.end() ? static_cast<double>(it->second) : t.CpuMs;
    // A thread without a Java state is JVM-internal and is charged under its kind.
    if (t.State.empty()) {
      s.runnable = true;  // JVM-internal threads have no Java state; charge what they burn
      s.stack = foldName(jvmThreadKind(t.Name));
    } else if (t.State == "RUNNABLE" && !t.Frames.empty()) {
      s.runnable = true;
      s.top = t.Frames.front();
      // Frames front is the innermost frame, and folded stacks run from the root, so frames [c, b,
      // a] give "a;b;c".
      for (size_t i = t.Frames.size(); i-- > 0;) {
        if (!s.stack.empty()) s.stack += ';';
        s.stack += foldName(t.Frames[i].Func);
      }
    }
    // Threads in other states are kept without a stack, as a CPU baseline for the next dump; a
    // repeated tid keeps the last one.
    out.insert_or_assign(t.Tid, std::move(s));
  }
  return out;
}

void JavaProfile::charge(const Seen& s, double ms) {
  // Zero, negative or NaN time is ignored.
  if (!s.runnable || s.stack.empty() || !(ms > 0)) return;
  auto it = stacks_.find(s.stack);
  if (it == stacks_.end()) {
    // A new stack past either cap charges kMoreStacks, which try_emplace creates once and which is
    // not counted in foldedBytes_.
    if (stacks_.size() >= kMaxStacks || foldedBytes_ + s.stack.size() > kMaxFoldedBytes)
      it = stacks_.try_emplace(kMoreStacks, 0).first;
    else {
      foldedBytes_ += s.stack.size();
      it = stacks_.emplace(s.stack, 0).first;
    }
  }
  it->second += ms;
  // Top frames are keyed by function and location. Once tops_ holds kMaxStacks entries, no top
  // frame is charged any more, known ones included.
  if (!s.top.Func.empty() && tops_.size() < kMaxStacks) tops_[{s.top.Func, s.top.Location}] += ms;
}

void JavaProfile::add(std::string_view dumpText, const std::map<int64_t, int64_t>& cpuMsByTid) {
  std::map<int64_t, Seen> now = see(ParseThreadDump(dumpText), cpuMsByTid);
  ++dumps_;
  // Only the first maxDumpText_ bytes of the latest dump are kept.
  lastDump_.assign(dumpText.substr(0, maxDumpText_));
  if (dumps_ == 1) {
    // Until a second dump comes, the CPU each thread used so far stands in.
    for (const auto& [tid, s] : now) {
      // A thread that has used 1200 ms so far charges all 1200 ms to its current stack.
      if (s.cpuMs > 0) total_ += s.cpuMs;
      charge(s, s.cpuMs);
    }
  } else {
    if (dumps_ == 2) {
      // The second dump throws away the first dump's estimate and starts counting differences.
      stacks_.clear();
      tops_.clear();
      foldedBytes_ = 0;
      total_ = 0;
    }
    for (const auto& [tid, s] : now) {
      auto before = last_.find(tid);
      // Threads new since the last dump, or without a known CPU time at either dump, are skipped.
      if (before == last_.end() || s.cpuMs < 0 || before->second.cpuMs < 0) continue;
      const double burned = s.cpuMs - before->second.cpuMs;
      if (!(burned > 0)) continue;
      // total_ grows even when no stack is charged, so shares are of all CPU burned.
      total_ += burned;
      const bool atEnd = s.runnable && !s.stack.empty();
      const bool atStart = before->second.runnable && !before->second.stack.empty();
      if (atEnd && atStart) {
        // A thread going from 100 ms to 160 ms, runnable in both dumps, charges 30 ms to each
        // stack.
        charge(s, burned / 2);
        charge(before->second, burned / 2);
      } else if (atEnd) {
        charge(s, burned);
      } else if (atStart) {
        charge(before->second, burned);
      }
    }
  }
  // Threads that have ended drop out of the baseline here.
  last_ = std::move(now);
}

std::map<std::string, int64_t> JavaProfile::folded() const {
  std::map<std::string, int64_t> out;
  for (const auto& [stack, ms] : stacks_) {
    // Rounded to whole milliseconds; entries that round to 0 are dropped.
    int64_t v = static_cast<int64_t>(std::llround(ms));
    if (v > 0) out[stack] = v;
  }
  return out;
}

std::string JavaProfile::foldedText() const {
  std::string out;
  // One "a;b;c 30" line per stack, in the map's key order.
  for (const auto& [stack, ms] : folded()) out += stack + " " + std::to_string(ms) + "\n";
  return out;
}

JavaHotspot JavaProfile::hotspot() const {
  // A pointer to a tops_ entry: (function, location) and the milliseconds charged.
  const std::pair<const std::pair<std::string, std::string>, double>* best = nullptr;
  for (const auto& entry : tops_)
    if (best == nullptr || entry.second > best->second) best = &entry;
  // Empty when nothing was charged or no CPU was seen.
  if (best == nullptr || !(best->second > 0) || !(total_ > 0)) return {};
  JavaHotspot h;
  h.Func = best->first.first;
  h.Location = best->first.second;
  // The share is capped at 1: 450 ms of 1000 ms over 3 dumps reads "45.0% of CPU over 3 dumps".
  h.Evidence = percent(std::min(1.0, best->second / total_)) + " of CPU over " +
               std::to_string(dumps_) + (dumps_ == 1 ? " dump" : " dumps");
  return h;
}

}  // namespace vesk::probe
