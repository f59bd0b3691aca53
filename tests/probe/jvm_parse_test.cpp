/*
 * Tests the probe's JVM readers: attach-protocol replies and heap text, thread dump parsing,
 * hsperfdata counter parsing with its memory summary, and the CPU profile built from successive
 * thread dumps. Recorded files under the testdata directory supply real input. PerfFile builds
 * counter files byte by byte so that offsets and lengths can be corrupted on purpose. The profile
 * tests feed several dumps in order to one JavaProfile, each with a thread id to CPU-milliseconds
 * map or with none, and check the folded stacks and the hotspot derived from the CPU change
 * between consecutive dumps.
 */
#include "probe/jvm_parse.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

// Recorded inputs are located through the VESK_SOURCE_DIR macro, so the tests do not depend on the
// working directory.
const std::string kData = std::string(VESK_SOURCE_DIR) + "/tests/probe/testdata/";

// The first line of a reply is a numeric status and the rest is the text. Status 0 alone is not
// enough: a body reporting a disabled feature or a thrown exception also fails, and so does input
// without a numeric first line. "0" with no newline succeeds with empty text.
TEST(ParseAttachReply, StatusAndFailuresSaidInText) {
  struct Case {
    std::string raw;
    bool ok;
    std::string want;  // the text, or a part of the error
  } cases[] = {
      // Replies of OpenJDK 17 as recorded.
      {"0\n garbage-first heap   total 397312K, used 4675K\n", true,
       " garbage-first heap   total 397312K, used 4675K\n"},
      {"0\n", true, ""},  // Compiler.perfmap
      {"0\nNative memory tracking is not enabled\n", false,
       "JVM: Native memory tracking is not enabled"},
      {"-1\njava.lang.IllegalArgumentException: Unknown diagnostic command\n", false,
       "attach status -1: java.lang.IllegalArgumentException: Unknown diagnostic command"},
      {"-1\nOperation nosuchop not recognized!", false, "not recognized"},
      {"101\n", false, "attach status 101"},  // a protocol version it does not speak
      // Made up: a thrown exception with status 0, and replies that are not replies.
      {"0\njava.lang.OutOfMemoryError: Java heap space\n", false, "OutOfMemoryError"},
      {"", false, "empty"},
      {"HTTP/1.1 200\n", false, "without a status"},
      {"0", true, ""},
  };
  for (const auto& c : cases) {
    auto r = ParseAttachReply(c.raw);
    // The raw reply is streamed so that a failing case can be told apart in the output.
    ASSERT_EQ(r.ok(), c.ok) << c.raw;
    if (c.ok)
      EXPECT_EQ(r.value(), c.want);
    else
      EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
  }
}

TEST(HeapInfoText, KeepsLinesEscapesTheRestAndBounds) {
  // The status line is dropped and newline and tab are kept, but the escape byte becomes the four
  // characters \x1b.
  auto r = HeapInfoText("0\n garbage-first heap\x1b[2J\n\tused 4K\n", 1024);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, " garbage-first heap\\x1b[2J\n\tused 4K\n");
  // The bound of 100 cuts the 5000-character body to 100 characters plus three more, 103 in all.
  EXPECT_EQ(HeapInfoText("0\n" + std::string(5000, 'x'), 100)->size(), 103u);
}

TEST(ParseThreadDump, RecordedDump) {
  std::string text = testing::readAll(kData + "spin-sigquit-dump.txt");
  ASSERT_FALSE(text.empty());
  ThreadDump d = ParseThreadDump(text);
  ASSERT_EQ(d.Threads.size(), 19u);
  const JavaThread& main = d.Threads[0];
  EXPECT_EQ(main.Name, "main");
  // Tid is read from the nid= field of the header, so here it is 0x3865. The NamesMadeByTheProgram
  // cases show that tid=0x7f is ignored.
  EXPECT_EQ(main.Tid, 0x3865);
  EXPECT_DOUBLE_EQ(main.CpuMs, 707.98);
  EXPECT_EQ(main.State, "RUNNABLE");
  EXPECT_FALSE(main.Daemon);
  ASSERT_EQ(main.Frames.size(), 2u);
  EXPECT_EQ(FrameText(main.Frames[0]), "Spin.mixHashes (Spin.java:4)");
  EXPECT_EQ(FrameText(main.Frames[1]), "Spin.main (Spin.java:14)");

  const JavaThread* idle = nullptr;
  for (const auto& t : d.Threads)
    if (t.Tid == 0x3878) idle = &t;
  ASSERT_NE(idle, nullptr);
  // The name keeps its inner quotes unescaped, so the parser cannot stop at the first closing
  // quote.
  EXPECT_EQ(idle->Name, "idle \"quoted\" worker");
  EXPECT_TRUE(idle->Daemon);
  EXPECT_EQ(idle->State, "TIMED_WAITING");
  ASSERT_EQ(idle->Frames.size(), 4u);
  EXPECT_EQ(FrameText(idle->Frames[0]), "java.lang.Thread.sleep (Native Method)");
  EXPECT_EQ(FrameText(idle->Frames[3]), "java.lang.Thread.run (Thread.java:840)");

  // The last thread of this dump has no state line, which gives an empty State and no frames.
  const JavaThread& vm = d.Threads.back();
  EXPECT_EQ(vm.Name, "G1 Main Marker");
  EXPECT_EQ(vm.State, "");
  EXPECT_TRUE(vm.Frames.empty());
}

// Each header gets the same state line and one frame appended. A thread is kept only when its
// header carries a parsable nid=, so a missing or non-hex nid or a lone quote yields no thread,
// while an empty name is accepted. Names longer than 512 characters are cut and end in "...", and
// control bytes are escaped.
TEST(ParseThreadDump, NamesMadeByTheProgram) {
  struct Case {
    std::string header;
    size_t threads;
    std::string name;
    int64_t tid;
  } cases[] = {
      // A name that imitates the fields: the real ones are the last on the line.
      {"\"a\" nid=0x1 os_prio=0 b\" #9 prio=5 os_prio=0 cpu=1.00ms tid=0x7f nid=0x2a runnable", 1,
       "a\" nid=0x1 os_prio=0 b", 0x2a},
      {"\"esc\x1b]0;x\x07\" #9 prio=5 os_prio=0 tid=0x7f nid=0x10 runnable", 1, "esc\\x1b]0;x\\x07",
       0x10},
      {"\"" + std::string(4000, 'n') + "\" os_prio=0 nid=0x5 runnable", 1,
       std::string(512, 'n') + "...", 5},
      {"\"no nid\" #1 prio=5 os_prio=0 tid=0x7f runnable", 0, "", 0},
      {"\"bad nid\" os_prio=0 nid=0xzz runnable", 0, "", 0},
      {"\"", 0, "", 0},
      {"\"\" os_prio=0 nid=0x7 runnable", 1, "", 7},
  };
  for (const auto& c : cases) {
    ThreadDump d =
        ParseThreadDump(c.header + "\n   java.lang.Thread.State: RUNNABLE\n\tat A.b(A.java:1)\n");
    // substr keeps the 4000-character header out of the failure message.
    ASSERT_EQ(d.Threads.size(), c.threads) << c.header.substr(0, 80);
    if (c.threads == 0) continue;
    EXPECT_EQ(d.Threads[0].Name, c.name);
    EXPECT_EQ(d.Threads[0].Tid, c.tid);
    EXPECT_EQ(d.Threads[0].State, "RUNNABLE");
  }
}

// 3000 frames exceed the cap, so only kMaxJavaFrames are kept, starting from the top frame
// R.java:0. The unterminated frame appended last lies past the cap.
TEST(ParseThreadDump, FramesAreBounded) {
  std::string text = "\"deep\" os_prio=0 nid=0x1 runnable\n   java.lang.Thread.State: RUNNABLE\n";
  for (int i = 0; i < 3000; ++i) text += "\tat R.f(R.java:" + std::to_string(i) + ")\n";
  text += "\tat Broken.frame(no close\n";
  ThreadDump d = ParseThreadDump(text);
  ASSERT_EQ(d.Threads.size(), 1u);
  EXPECT_EQ(d.Threads[0].Frames.size(), kMaxJavaFrames);
  EXPECT_EQ(d.Threads[0].Frames[0].Location, "R.java:0");
}

// An hsperfdata file: the prologue and one entry per counter, little endian.
class PerfFile {
 public:
  // A long counter has type 'J', vector length 0 and the eight bytes of v in host order.
  PerfFile& number(const std::string& name, int64_t v) {
    std::string data(8, '\0');
    std::memcpy(data.data(), &v, 8);
    return entry(name, 'J', 0, data);
  }
  // A string counter has type 'B', and its vector length counts the terminating NUL, so "old" is
  // stored as 4 bytes.
  PerfFile& text(const std::string& name, const std::string& v) {
    return entry(name, 'B', static_cast<int32_t>(v.size() + 1), v + '\0');
  }
  // The prologue is 32 bytes: "used" at offset 8 covers the prologue plus all entries, the
  // first-entry offset at 24 points right past the prologue, and the entry count is at 28. The
  // offset tests overwrite exactly these positions.
  std::string bytes() const {
    std::string out("\xca\xfe\xc0\xc0\x01\x02\x00\x01", 8);
    put(&out, static_cast<int32_t>(32 + entries_.size()));  // used
    put(&out, 0);                                           // overflow
    out.append(8, '\0');                                    // modification time
    put(&out, 32);                                          // first entry
    put(&out, count_);
    return out + entries_;
  }

 private:
  // v is appended in host byte order.
  static void put(std::string* s, int32_t v) { s->append(reinterpret_cast<char*>(&v), 4); }
  PerfFile& entry(const std::string& name, char type, int32_t vec, const std::string& data) {
    std::string e;
    // Each entry starts with a 20-byte header: length, name offset, vector length, type, three
    // further bytes and data offset. The name follows at 20, and the data follows the name's NUL.
    // For "first" this gives a data offset of 26 and a length of 34.
    const int32_t nameOff = 20, dataOff = static_cast<int32_t>(20 + name.size() + 1);
    put(&e, static_cast<int32_t>(dataOff + data.size()));
    put(&e, nameOff);
    put(&e, vec);
    e += type;
    e += "\x01\x02\x03";
    put(&e, dataOff);
    e += name + '\0' + data;
    entries_ += e;
    ++count_;
    return *this;
  }
  std::string entries_;
  int32_t count_ = 0;
};

TEST(ParseHsperfdata, RecordedG1HeapWithTheOldGenerationFilling) {
  std::string bytes = testing::readAll(kData + "g1-old-87.hsperfdata");
  // The recorded counter file is exactly 32768 bytes.
  ASSERT_EQ(bytes.size(), 32768u);
  auto c = ParseHsperfdata(bytes);
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->Strings.at("sun.rt.javaCommand"), "Fill");
  JvmMemory m = ReadJvmMemory(*c);
  EXPECT_EQ(m.Collector, "GarbageFirst");
  EXPECT_EQ(m.HeapMax, 67108888);
  EXPECT_EQ(m.ThreadsLive, 6);
  std::vector<std::string> names;
  for (const auto& s : m.Spaces) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"eden", "survivor 0", "survivor 1", "old generation",
                                             "metaspace", "class space"}));
  // The old generation's 58988560 of 67108872 bytes is 0.879, which is reported below as 87%.
  EXPECT_EQ(m.Spaces[3].Used, 58988560);
  EXPECT_EQ(m.Spaces[3].Max, 67108872);
  JavaHotspot h = MemoryHotspot(m);
  EXPECT_EQ(h.Func, "old generation 87% full");
  // 58988560 / 1048576 is 56.26, shown as 56.3 MiB; 67108872 bytes show as 64.0 MiB.
  EXPECT_EQ(h.Location, "used 56.3 MiB of 64.0 MiB");
  // Eden and the survivors are absent from the evidence, while the heap and the other spaces are
  // listed.
  EXPECT_EQ(h.Evidence, "hsperfdata: heap 87%, old generation 87%, metaspace 0%, class space 0%");
  EXPECT_NE(FormatJvmMemory(m).find(
                "old generation: used 56.3 MiB, capacity 60.0 MiB, max 64.0 MiB (87%)\n"),
            std::string::npos);
}

// Each case corrupts one byte of a valid file, or cuts it below the 32-byte prologue. Bytes 4, 5
// and 7 drive the byte-order, version and accessibility checks.
TEST(ParseHsperfdata, RefusesWhatIsNotAReadyCounterFile) {
  std::string good = PerfFile().number("java.threads.live", 3).bytes();
  auto with = [&](size_t at, char c) {
    std::string b = good;
    b[at] = c;
    return b;
  };
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {good.substr(0, 31), "too short"},  {with(0, 'x'), "magic"},
      {with(4, 7), "byte order"},         {with(5, 1), "version 1"},
      {with(7, 0), "not yet accessible"},
  };
  for (const auto& c : cases) {
    auto r = ParseHsperfdata(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // The untouched file still parses, so the errors above come from the corrupted byte alone.
  EXPECT_EQ(ParseHsperfdata(good)->Longs.at("java.threads.live"), 3);
}

// A bad prologue offset or an impossible first entry length gives an empty but successful parse.
// An entry whose name or data offset points outside it is skipped alone. The walk stops at "used"
// or at a truncated entry even when the count claims more.
TEST(ParseHsperfdata, OffsetsThatLieAreNeverFollowedOutside) {
  std::string good = PerfFile().number("first", 1).text("name", "old").number("third", 3).bytes();
  auto put = [](std::string b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return b;
  };
  // e0 + 4 is the first entry's name offset and e0 + 16 its data offset, per the entry layout.
  const size_t e0 = 32;
  struct Case {
    std::string bytes;
    size_t longs, strings;
  } cases[] = {
      {good, 2, 1},
      {put(good, 24, 0xfffffff0), 0, 0},        // first entry far outside
      {put(good, 24, 4), 0, 0},                 // first entry inside the prologue
      {put(good, 8, 40), 0, 0},                 // "used" ends inside the first entry
      {put(good, e0, 0x7fffffff), 0, 0},        // entry longer than the file
      {put(good, e0, 3), 0, 0},                 // entry shorter than its header
      {put(good, e0 + 4, 0xffff), 1, 1},        // name outside its entry: skipped
      {put(good, e0 + 16, 0xffff), 1, 1},       // data outside its entry: skipped
      {put(good, 28, 0x7fffffff), 2, 1},        // more entries claimed than there are
      {good.substr(0, good.size() - 3), 1, 1},  // the last entry cut off
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto r = ParseHsperfdata(cases[i].bytes);
    ASSERT_TRUE(r.ok()) << i;
    EXPECT_EQ(r->Longs.size(), cases[i].longs) << i;
    EXPECT_EQ(r->Strings.size(), cases[i].strings) << i;
  }
  // Every cut of a real file parses to no more than the whole.
  std::string real = testing::readAll(kData + "g1-old-87.hsperfdata");
  const size_t all = ParseHsperfdata(real)->Longs.size();
  // Cutting every 61st byte after the prologue checks that truncation never produces more counters
  // than the whole file.
  for (size_t n = 32; n < real.size(); n += 61) {
    auto r = ParseHsperfdata(real.substr(0, n));
    ASSERT_TRUE(r.ok());
    EXPECT_LE(r->Longs.size(), all);
  }
}

// Case one: the full eden is ignored, old is 0.5 of 4 GiB, and metaspace is 0.995, so metaspace
// wins at 99%. Case two: old is 2.9 of 3 GiB, 96.7%, shown as 96%. Case three: the single
// generation's "space" is reported as heap space, 1 of 2 GiB. Case four has no memory counters.
TEST(MemoryHotspot, NamesTheFullestSpace) {
  const int64_t G = 1 << 30;
  struct Case {
    PerfFile file;
    std::string func;
  } cases[] = {
      {PerfFile()
           .text("sun.gc.policy.name", "GarbageFirst")
           .number("sun.gc.generation.0.capacity", G)
           .number("sun.gc.generation.0.maxCapacity", 4 * G)
           .number("sun.gc.generation.0.space.0.used", G)  // a full eden is no verdict
           .number("sun.gc.generation.0.space.0.maxCapacity", G)
           .number("sun.gc.generation.1.capacity", G)
           .number("sun.gc.generation.1.maxCapacity", 4 * G)
           .number("sun.gc.generation.1.space.0.used", G / 2)
           .number("sun.gc.generation.1.space.0.maxCapacity", 4 * G)
           .number("sun.gc.metaspace.used", G - G / 200)
           .number("sun.gc.metaspace.maxCapacity", G),
       "metaspace 99% full"},
      {PerfFile()
           .text("sun.gc.policy.name", "ParScav:MSC")
           .text("sun.gc.generation.0.name", "new")
           .number("sun.gc.generation.0.capacity", G)
           .number("sun.gc.generation.0.maxCapacity", G)
           .number("sun.gc.generation.0.space.0.used", G)
           .number("sun.gc.generation.1.capacity", 3 * G)
           .number("sun.gc.generation.1.maxCapacity", 3 * G)
           .number("sun.gc.generation.1.space.0.used", 3 * G - G / 10),
       "old generation 96% full"},
      {PerfFile()  // ZGC: one generation, called old
           .text("sun.gc.generation.1.name", "old")
           .number("sun.gc.generation.1.capacity", 2 * G)
           .number("sun.gc.generation.1.maxCapacity", 2 * G)
           .text("sun.gc.generation.1.space.0.name", "space")
           .number("sun.gc.generation.1.space.0.used", G)
           .number("sun.gc.generation.1.space.0.maxCapacity", 2 * G),
       "heap space 50% full"},
      {PerfFile().number("java.threads.live", 3), ""},
  };
  for (const auto& c : cases) {
    JvmMemory m = ReadJvmMemory(*ParseHsperfdata(c.file.bytes()));
    JavaHotspot h = MemoryHotspot(m);
    EXPECT_EQ(h.Func, c.func);
    // Evidence is empty exactly when no hotspot is named.
    EXPECT_EQ(h.Evidence.empty(), c.func.empty());
  }
}

// Builds one dump entry in the shape ParseThreadDump reads. cpu= appears only when cpu is not
// negative, nid= is tid in hex, and a state line appears only for a non-empty state, followed by
// the frames and a blank line.
std::string thread(const std::string& name, int tid, const std::string& state,
                   const std::vector<std::string>& frames, double cpu = -1) {
  std::string out = "\"" + name + "\" #1 prio=5 os_prio=0 ";
  if (cpu >= 0) out += "cpu=" + std::to_string(cpu) + "ms ";
  out += "tid=0x7f nid=0x" + ([&] {
           char b[16];
           std::snprintf(b, sizeof b, "%x", tid);
           return std::string(b);
         })() +
         " runnable\n";
  if (!state.empty()) out += "   java.lang.Thread.State: " + state + "\n";
  for (const auto& f : frames) out += "\tat " + f + "\n";
  return out + "\n";
}

TEST(JavaProfile, ChargesTheCpuEachRunnableThreadBurnedBetweenDumps) {
  const std::vector<std::string> spin = {"Spin.mixHashes(Spin.java:12)", "Spin.main(Spin.java:30)"};
  const std::vector<std::string> poll = {"sun.nio.ch.EPoll.wait(java.base@17/Native Method)",
                                         "Server.loop(Server.java:8)"};
  const std::vector<std::string> sleep = {"java.lang.Thread.sleep(Native Method)",
                                          "W.run(W.java:3)"};
  JavaProfile p;
  for (int i = 0; i < 4; ++i) {
    std::string dump = "Full thread dump\n\n" + thread("main", 100, "RUNNABLE", spin) +
                       thread("acceptor", 101, "RUNNABLE", poll) +
                       thread("sleeper", 102, "TIMED_WAITING", sleep) +
                       thread("GC Thread#0", 103, "", {});
    // The map holds each tid's cumulative CPU ms; only the changes between consecutive dumps are
    // charged.
    p.add(dump, {{100, 1000 + 900 * i}, {101, 50}, {102, 7 + 10 * i}, {103, 70 * i}});
  }
  EXPECT_EQ(p.dumps(), 4);
  // main gains 900 ms over each of three intervals, 2700 in all, folded root first. Acceptor never
  // changes. Sleeper's 30 counts in the total but is not runnable. The GC thread's 210 goes to its
  // name without the trailing digit. 2700 of 2940 is 91.8%.
  EXPECT_EQ(p.foldedText(), "Spin.main;Spin.mixHashes 2700\n[jvm] GC Thread# 210\n");
  JavaHotspot h = p.hotspot();
  EXPECT_EQ(h.Func, "Spin.mixHashes");
  EXPECT_EQ(h.Location, "Spin.java:12");
  EXPECT_EQ(h.Evidence, "91.8% of CPU over 4 dumps");
  EXPECT_NE(p.lastDump().find("\"acceptor\""), std::string::npos);
}

TEST(JavaProfile, ThreadsThatChangeStateAndTimesFromTheDumpItself) {
  const std::vector<std::string> a = {"A.hot(A.java:1)"};
  const std::vector<std::string> b = {"B.hot(B.java:2)"};
  JavaProfile p;
  // 1: runnable at both ends -> split; 2: runnable at the start only; 3: never
  // runnable -> counted in the total, charged nowhere. No map: cpu= of the dump.
  p.add(thread("t1", 1, "RUNNABLE", a, 0) + thread("t2", 2, "RUNNABLE", b, 0) +
            thread("t3", 3, "BLOCKED", b, 0),
        {});
  p.add(thread("t1", 1, "RUNNABLE", b, 400) + thread("t2", 2, "WAITING", a, 300) +
            thread("t3", 3, "BLOCKED", a, 300),
        {});
  // t1's 400 is split 200 to A.hot and 200 to B.hot. t2's 300 goes to its starting stack B.hot.
  // t3's 300 only enters the total, so 500 of 1000 is 50%.
  EXPECT_EQ(p.foldedText(), "A.hot 200\nB.hot 500\n");
  EXPECT_EQ(p.hotspot().Func, "B.hot");
  EXPECT_EQ(p.hotspot().Evidence, "50.0% of CPU over 2 dumps");
}

TEST(JavaProfile, OneDumpWeighsTheCpuUsedSoFar) {
  JavaProfile p;
  p.add(thread("w", 5, "RUNNABLE", {"W.spin(W.java:9)"}) +
            thread("x", 6, "RUNNABLE", {"X.y(X.java:1)"}),
        {{5, 300}, {6, 100}});
  // With no previous dump, the cumulative CPU itself is weighed: 300 of 300 + 100 is 75%.
  EXPECT_EQ(p.hotspot().Func, "W.spin");
  EXPECT_EQ(p.hotspot().Evidence, "75.0% of CPU over 1 dump");

  JavaProfile idle;
  idle.add(thread("w", 5, "WAITING", {"W.wait(W.java:9)"}), {{5, 300}});
  idle.add(thread("w", 5, "WAITING", {"W.wait(W.java:9)"}), {{5, 300}});
  // Neither dump has a runnable thread and the CPU does not change, so nothing is charged.
  EXPECT_EQ(idle.hotspot().Func, "");
  EXPECT_EQ(idle.foldedText(), "");
}

}  // namespace
}  // namespace vesk::probe
