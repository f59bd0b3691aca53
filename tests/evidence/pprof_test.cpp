/*
 * Tests the pprof reader. It covers ParseProfile on raw or gzip-compressed protocol buffers,
 * sorting Go function names into packages and runtime, charging samples to the innermost program
 * frame, and drawing a profile as a flame graph with its folded text. ProfileBuilder builds
 * profiles in the test with the small Pb encoder. It writes sample types, locations, functions, a
 * string table and a duration under the profile's field numbers. Profiles recorded from real
 * services check the same results on real data.
 */
#include "evidence/pprof.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include "base/fs.h"
#include "evidence/hotspot.h"
#include "evidence/profilers.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

const std::string kData = std::string(VESK_SOURCE_DIR) + "/tests/evidence/testdata/";

// Protocol buffer encoding, just what the profile format needs.
struct Pb {
  std::string out;
  // Writes seven bits per byte, low group first, with the high bit set on every byte but the last:
  // 300 becomes 0xAC 0x02.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      out += static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    out += static_cast<char>(v);
  }
  // The key is field << 3 | wire type: 0 for varint, 2 for length-delimited. The tests write other
  // wire types by hand after calling tag.
  void tag(uint32_t field, uint32_t type) { varint((field << 3) | type); }
  Pb& u(uint32_t field, uint64_t v) {
    tag(field, 0);
    varint(v);
    return *this;
  }
  Pb& bytes(uint32_t field, std::string_view s) {
    tag(field, 2);
    varint(s.size());
    out += s;
    return *this;
  }
  // Packed repeated varints are one length-delimited field holding the varints back to back.
  Pb& packed(uint32_t field, const std::vector<uint64_t>& vs) {
    Pb p;
    for (uint64_t v : vs) p.varint(v);
    return bytes(field, p.out);
  }
};

std::string gzip(const std::string& data) {
  z_stream z{};
  // windowBits 15 + 16 asks zlib for a gzip wrapper instead of its own format.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound plus slack makes room for one deflate call with Z_FINISH to finish; the string is
  // then cut to total_out.
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Builds a profile the way the Go runtime writes one.
class ProfileBuilder {
 public:
  explicit ProfileBuilder(std::vector<std::pair<std::string, std::string>> types = {
                              {"samples", "count"}, {"cpu", "nanoseconds"}}) {
    // Each sample type is a nested message of two string-table indexes, type then unit.
    for (const auto& [t, unit] : types) body_.bytes(1, Pb().u(1, str(t)).u(2, str(unit)).out);
  }
  // Returns s's index in the string table and appends s if it is new. Index 0 is the empty string
  // the table starts with.
  uint64_t str(const std::string& s) {
    for (size_t i = 0; i < strings_.size(); ++i)
      if (strings_[i] == s) return i;
    strings_.push_back(s);
    return strings_.size() - 1;
  }
  // One function and a location of one line in it.
  uint64_t frame(const std::string& func, int64_t line = 1) { return location({{func, line}}); }
  // A location with inlined calls, innermost first.
  uint64_t location(const std::vector<std::pair<std::string, int64_t>>& lines) {
    Pb loc;
    // Locations and functions draw ids from one counter, so no two share an id. Each line gets a
    // new function entry even when a name repeats.
    const uint64_t id = ++ids_;
    loc.u(1, id);
    for (const auto& [func, line] : lines) {
      const uint64_t fid = ++ids_;
      // Function fields 1 to 4: id, then name, system name and file as string indexes. Names
      // starting with runtime. get a runtime source path.
      body_.bytes(5, Pb().u(1, fid).u(2, str(func)).u(3, str(func)).u(4, str(file(func))).out);
      loc.bytes(4, Pb().u(1, fid).u(2, static_cast<uint64_t>(line)).out);
    }
    body_.bytes(4, loc.out);
    return id;
  }
  // Leaf first; samples/count 1 and cpu 10ms per sample times n.
  void sample(const std::vector<uint64_t>& stack, int64_t n = 1, bool packed = true) {
    Pb s;
    // Values are the count n and n × 10,000,000 ns, so n = 3 gives {3, 30000000}. The unpacked
    // branch writes the same ids and values one field at a time.
    if (packed) {
      s.packed(1, stack);
      s.packed(2, {static_cast<uint64_t>(n), static_cast<uint64_t>(n * 10000000)});
    } else {
      for (uint64_t id : stack) s.u(1, id);
      s.u(2, static_cast<uint64_t>(n)).u(2, static_cast<uint64_t>(n * 10000000));
    }
    body_.bytes(2, s.out);
  }
  std::string raw() {
    // Copies the body so raw() can be called again. The string table goes last, and field 10 sets
    // the duration to 5 s.
    Pb p = body_;
    for (const auto& s : strings_) p.bytes(6, s);
    p.u(10, 5000000000);
    return p.out;
  }
  std::string gz() { return gzip(raw()); }

 private:
  static std::string file(const std::string& func) {
    return func.rfind("runtime.", 0) == 0 ? "/usr/lib/go/src/runtime/x.go" : "/srv/app/main.go";
  }
  Pb body_;
  std::vector<std::string> strings_{""};
  uint64_t ids_ = 0;
};

TEST(Pprof, RuntimeFramesAndPackages) {
  struct {
    const char* func;
    const char* pkg;
    bool runtime;
  } cases[] = {
      {"runtime.mallocgc", "runtime", true},
      {"runtime/internal/syscall.Syscall6", "runtime/internal/syscall", true},
      {"runtime/pprof.writeGoroutineStacks", "runtime/pprof", true},
      {"internal/poll.(*FD).Read", "internal/poll", true},
      {"memeqbody", "", true},
      {"aeshashbody", "", true},
      {"", "", true},
      {"main.busy", "main", false},
      {"main.(*Server).loop.func1", "main", false},
      {"github.com/prometheus/prometheus/scrape.(*scrapeCache).get",
       "github.com/prometheus/prometheus/scrape", false},
      {"runtimes.x", "runtimes", false},
      {"internalx/y.Z", "internalx/y", false},
      {"gopkg.in/yaml%2ev3.(*parser).parse", "gopkg.in/yaml%2ev3", false},
      {"syscall.Syscall", "syscall", false},
      // Type arguments may hold other packages' paths.
      {"main.Map[go.shape.*uint8,github.com/a/b.T].Get", "main", false},
      {"runtime.f[go.shape.github.com/x/y.T]", "runtime", true},
  };
  // The rows count runtime, runtime/…, internal/… and names without a package, such as memeqbody
  // or the empty name, as runtime. A mere prefix (runtimes., internalx/) or syscall does not
  // count. The package runs up to the first dot after the last slash, and slashes inside bracketed
  // type arguments are not counted.
  for (const auto& c : cases) {
    EXPECT_EQ(goPackage(c.func), c.pkg) << c.func;
    EXPECT_EQ(isGoRuntimeFunc(c.func), c.runtime) << c.func;
  }
}

TEST(Pprof, DecodesTheWireFormat) {
  ProfileBuilder b;
  const uint64_t leaf = b.frame("runtime.mapassign_faststr", 227);
  const uint64_t inl = b.location({{"main.inner", 7}, {"main.outer", 20}});
  const uint64_t root = b.frame("main.main", 40);
  b.sample({leaf, inl, root}, 3);
  b.sample({inl, root}, 2, /*packed=*/false);

  // Each check runs on both the raw and the gzip bytes, so the reader has to detect compression
  // itself.
  for (const std::string& data : {b.raw(), b.gz()}) {
    Result<Profile> p = ParseProfile(data);
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->sampleTypes.size(), 2u);
    EXPECT_EQ(p->sampleTypes[1].type, "cpu");
    EXPECT_EQ(p->sampleTypes[1].unit, "nanoseconds");
    EXPECT_EQ(p->valueIndex("cpu"), 1);
    EXPECT_EQ(p->valueIndex("inuse_space"), -1);
    EXPECT_EQ(p->durationNanos, 5000000000);
    ASSERT_EQ(p->samples.size(), 2u);
    EXPECT_EQ(p->samples[1].values, (std::vector<int64_t>{2, 20000000}));
    // Locations expand into their lines, so the three location ids of the first sample give four
    // frames.
    std::vector<PprofFrame> f = sampleFrames(*p, p->samples[0]);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[0].func, "runtime.mapassign_faststr");
    EXPECT_EQ(f[1].func, "main.inner");  // the inlined call before its caller
    EXPECT_EQ(f[1].line, 7);
    EXPECT_EQ(f[2].func, "main.outer");
    EXPECT_EQ(f[3].func, "main.main");
    EXPECT_EQ(f[3].file, "/srv/app/main.go");
    // Folded lines run root first, joined by semicolons, and are valued by index 0, the sample
    // count: 2 and 3.
    EXPECT_EQ(foldProfile(*p, 0).text(),
              "main.main;main.outer;main.inner 2\n"
              "main.main;main.outer;main.inner;runtime.mapassign_faststr 3\n");
  }

  // Fields of unknown numbers and every wire type are skipped.
  Pb extra;
  extra.u(99, 7).bytes(98, "xyz");
  // Wire type 1 is followed by 8 raw bytes and wire type 5 by 4, so the reader must skip exactly
  // that many.
  extra.tag(97, 1);
  extra.out += std::string(8, '\1');
  extra.tag(96, 5);
  extra.out += std::string(4, '\2');
  Result<Profile> withExtra = ParseProfile(extra.out + b.raw());
  ASSERT_TRUE(withExtra) << withExtra.error();
  EXPECT_EQ(withExtra->samples.size(), 2u);
}

TEST(Pprof, RejectsDamagedInput) {
  ProfileBuilder b;
  b.sample({b.frame("main.f")});
  const std::string raw = b.raw(), gz = b.gz();
  Pb group;
  group.tag(3, 3);
  Pb hugeLength;
  hugeLength.tag(6, 2);
  hugeLength.varint(1u << 30);
  // Rows: a group (wire type 3); field number 0 (key byte 0x02 with length 0); a varint still
  // unterminated after 11 bytes; a string claiming 1 GiB with nothing behind it; and plain text.
  struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"truncated gzip", gz.substr(0, gz.size() / 2)},
      {"corrupt gzip", gz.substr(0, 10) + std::string(gz.size() - 10, 'x')},
      {"truncated message", raw.substr(0, raw.size() - 3)},
      {"a length past the end", hugeLength.out},
      {"a group", group.out},
      {"field number 0", std::string("\x02\x00", 2)},
      {"an unterminated varint", std::string(11, '\xff')},
      {"text", "goroutine 1 [running]:\n"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseProfile(c.data)) << c.name;
  // So is one with more entries than any Go profile has.
  Pb strings;
  // kMaxProfileEntries + 1 empty strings, one more than the limit allows.
  for (size_t i = 0; i <= kMaxProfileEntries; ++i) strings.bytes(6, "");
  EXPECT_FALSE(ParseProfile(strings.out));
  // A small file that inflates beyond the limit is refused, not held in memory.
  const std::string bomb = gzip(std::string(4 << 20, '\0'));
  EXPECT_LT(bomb.size(), 10000u);
  EXPECT_FALSE(inflateProfile(bomb, 1 << 20));
  EXPECT_TRUE(inflateProfile(bomb, 8 << 20));
  testing::TempDir dir;
  EXPECT_FALSE(ReadProfile(dir.file("missing.pb.gz")));
  EXPECT_TRUE(ReadProfile(dir.write("empty.pb.gz", "")));  // an empty profile is valid
}

TEST(Pprof, SamplesAreChargedToTheInnermostProgramFrame) {
  ProfileBuilder b;
  const uint64_t mapassign = b.frame("runtime.mapassign_faststr");
  const uint64_t hash = b.frame("aeshashbody");
  const uint64_t malloc = b.frame("runtime.mallocgc");
  const uint64_t index = b.frame("main.indexWords", 24);
  const uint64_t index23 = b.frame("main.indexWords", 23);
  const uint64_t busy = b.frame("main.busy", 9);
  const uint64_t root = b.frame("main.main");
  const uint64_t gc = b.frame("runtime.gcBgMarkWorker");
  const uint64_t scan = b.frame("runtime.scanobject");
  b.sample({hash, mapassign, index, root}, 30);  // the runtime under indexWords
  b.sample({malloc, index23, root}, 15);
  b.sample({index, root}, 5);  // indexWords itself
  b.sample({busy, root}, 40);  // the largest flat share of a program function
  b.sample({scan, gc}, 50);    // no program frame at all
  Result<Profile> p = ParseProfile(b.gz());
  ASSERT_TRUE(p);
  Charge c = chargeProgramFrames(*p, 1);
  EXPECT_EQ(c.func, "main.indexWords");
  EXPECT_EQ(c.line, 24);  // its hottest line
  EXPECT_EQ(c.file, "/srv/app/main.go");
  EXPECT_EQ(c.charged, 500000000);
  EXPECT_EQ(c.self, 50000000);
  EXPECT_EQ(c.total, 1400000000);
  EXPECT_EQ(c.runtimeOnly, 500000000);
  EXPECT_EQ(c.hottestRuntime, "runtime.scanobject");

  model::Hotspot h = profileHotspot(*p, "cpu", "cpu");
  // The shares are taken over the total: 50/140 = 35.71%, 5/140 = 3.57%, and the runtime part
  // 45/140 = 32.14%.
  EXPECT_EQ(Line(h),
            "hotspot(cpu): main.indexWords  app/main.go:24  charged 35.71% = self 3.57% + runtime "
            "32.14%");
  EXPECT_EQ(chargeProgramFrames(*p, 7).total, 0);  // no such value
}

TEST(Pprof, AProfileOfOnlyRuntimeFramesSaysSo) {
  ProfileBuilder b;
  const uint64_t gc = b.frame("runtime.gcBgMarkWorker");
  b.sample({b.frame("runtime.scanobject"), gc}, 70);
  b.sample({b.frame("runtime.findObject"), gc}, 20);
  b.sample({b.frame("memeqbody"), b.frame("runtime.bgsweep")}, 10);
  Result<Profile> p = ParseProfile(b.gz());
  ASSERT_TRUE(p);
  // 70 + 20 + 10 = 100 units, all runtime, memeqbody included, and scanobject holds 70, so 70.00%.
  model::Hotspot h = profileHotspot(*p, "cpu", "cpu");
  EXPECT_EQ(h.Func, kRuntimeOnly);
  EXPECT_EQ(Line(h),
            "hotspot(cpu): [Go runtime only]  all samples in the Go runtime (GC or scheduler), no "
            "program frame; hottest runtime.scanobject 70.00%");
  // No samples at all is no hotspot.
  ProfileBuilder empty;
  // A profile with no samples still parses; it only yields no hotspot.
  Result<Profile> none = ParseProfile(empty.gz());
  ASSERT_TRUE(none);
  EXPECT_EQ(Line(profileHotspot(*none, "cpu", "cpu")), "");
}

// Profiles recorded from real services (tests/evidence/testdata/README).
TEST(Pprof, RecordedProfilesNameTheProgramsFunction) {
  struct {
    const char* file;
    const char* type;
    const char* func;
    const char* location;
    const char* charged;
  } cases[] = {
      // Prometheus scraping two large targets every second: the flat table starts
      // with runtime.mapaccess2_faststr; the map lookups belong to the scrape cache.
      {"prometheus-cpu.pb.gz", "cpu", "github.com/prometheus/prometheus/scrape.(*scrapeCache).get",
       "scrape/scrape.go:", "charged 19.54%"},
      {"prometheus-heap.pb.gz", "inuse_space",
       "github.com/prometheus/prometheus/model/labels.(*Builder).Labels",
       "labels/labels.go:", "charged 18.65%"},
      // The map-and-allocation service: the flat table holds only runtime functions.
      {"mapalloc-cpu.pb.gz", "cpu", "main.indexWords", "go/mapalloc.go:", "charged 68.40%"},
      {"mapalloc-heap.pb.gz", "inuse_space", "main.indexWords",
       "go/mapalloc.go:", "charged 29.54%"},
  };
  for (const auto& c : cases) {
    // The third argument is the kind. Only prefixes of location and evidence are compared, so the
    // line numbers and later digits in the recording are not compared.
    model::Hotspot h = pprofTop(kData + c.file, c.type, "cpu");
    EXPECT_EQ(h.Func, c.func) << c.file;
    EXPECT_EQ(h.Location.rfind(c.location, 0), 0u) << c.file << " " << h.Location;
    EXPECT_EQ(h.Evidence.rfind(c.charged, 0), 0u) << c.file << " " << h.Evidence;
  }
}

TEST(Pprof, ProfilesAreDrawnAsFlameGraphs) {
  testing::TempDir dir;
  Result<std::string> heap = base::readFile(kData + "mapalloc-heap.pb.gz");
  ASSERT_TRUE(heap);
  // Writes an SVG titled with the given text and, beside it, a folded text valued by the named
  // sample type.
  ASSERT_TRUE(renderProfileFlame(*heap, "inuse_space", "PID 3 heap in use", dir.file("h.svg"),
                                 dir.file("h.folded")));
  const std::string svg = testing::readAll(dir.file("h.svg"));
  EXPECT_NE(svg.find(">PID 3 heap in use</text>"), std::string::npos);
  EXPECT_NE(svg.find("bytes</text>"), std::string::npos);  // the total in the profile's unit
  EXPECT_NE(svg.find("<title>main.indexWords ("), std::string::npos);
  // The folded text beside it holds the same stacks, valued in bytes in use.
  Result<Profile> parsed = ParseProfile(*heap);
  ASSERT_TRUE(parsed);
  const std::string folded = testing::readAll(dir.file("h.folded"));
  EXPECT_EQ(folded, foldProfile(*parsed, parsed->valueIndex("inuse_space")).text());
  EXPECT_NE(folded.find(";main.indexWords"), std::string::npos) << folded;
  // Not a profile, or a profile without samples: no file.
  EXPECT_FALSE(renderProfileFlame("garbage", "cpu", "t", dir.file("g.svg"), dir.file("g.folded")));
  EXPECT_FALSE(renderProfileFlame(ProfileBuilder().gz(), "cpu", "t", dir.file("e.svg"),
                                  dir.file("e.folded")));
  // Neither failing call may leave either file behind.
  for (const char* f : {"g.svg", "e.svg", "g.folded", "e.folded"})
    EXPECT_FALSE(base::pathExists(dir.file(f))) << f;
}

}  // namespace
}  // namespace vesk::evidence
