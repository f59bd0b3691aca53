/*
 * Tests for the threat signature code, from parsing single lines up to whole-directory databases.
 * The line parsers turn hash lines and hex pattern lines into entries, and the pattern matcher
 * finds segments in order. The anchored segment search is checked against a plain forward scan on
 * random inputs. SigDB loads every signature file in one directory, scans bytes or files (hash
 * tables first, then patterns under a CPU-time budget), refuses patterns that lack a fixed anchor,
 * and swaps its tables on reload without waiting for scans in progress.
 */
#include "threat/sig_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "base/crypto.h"
#include "base/strings.h"
#include "logging/capture.h"
#include "support/temp_dir.h"

namespace vesk::threat {
namespace {

using vesk::testing::TempDir;

// Builds a byte string from int values, so bytes above 0x7f such as 0xde can be written as numbers
// and each is narrowed to char.
std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// The parser trims spaces and a trailing \r and lowercases the hex. It ignores fields after the
// name. "*" or an empty size gives 0, and a missing name becomes "malware:" plus the first 12 hex
// digits. Only 32-digit (md5) and 64-digit (sha256) hashes pass, so 31, 33 and 40 digits are
// refused.
TEST(ParseHashLine, AcceptsHashToolAndColonLayouts) {
  const std::string md5 = "44d88612fea8a8f36de82e1278abb02f";
  const std::string sha = std::string(64, 'a');
  struct Case {
    std::string line;
    bool ok;
    std::string hash, name;
    int64_t size;
  } cases[] = {
      {md5 + ":68:Eicar-Test", true, md5, "Eicar-Test", 68},
      {"  " + md5 + " : 68 : Eicar-Test : extra\r", true, md5, "Eicar-Test", 68},
      {md5 + ":*:AnySize", true, md5, "AnySize", 0},
      {md5 + "::", true, md5, "malware:44d88612fea8", 0},
      {md5 + "  /tmp/dropper.bin", true, md5, "/tmp/dropper.bin", 0},
      {"44D88612FEA8A8F36DE82E1278ABB02F", true, md5, "malware:44d88612fea8", 0},
      {sha, true, sha, "malware:aaaaaaaaaaaa", 0},
      {md5 + ":-5:Negative", true, md5, "Negative", -5},
      {"# " + md5, false, "", "", 0},
      {"   ", false, "", "", 0},
      {md5.substr(1), false, "", "", 0},                    // 31 digits
      {md5 + "0", false, "", "", 0},                        // 33 digits
      {"zz" + md5.substr(2) + ":1:Bad", false, "", "", 0},  // not hex
      {std::string(40, 'b') + "  sha1-is-not-supported", false, "", "", 0},
  };
  for (const auto& c : cases) {
    auto h = parseHashLine(c.line);
    // The per-field checks below read through the optional, so they run only when it holds a
    // value.
    ASSERT_EQ(h.has_value(), c.ok) << c.line;
    if (!h) continue;
    EXPECT_EQ(h->hash, c.hash) << c.line;
    EXPECT_EQ(h->name, c.name) << c.line;
    EXPECT_EQ(h->size, c.size) << c.line;
  }
}

// An empty name falls back to "pattern-sig". Spaces inside the hex and trailing offset fields are
// ignored. Runs of stars collapse, and leading or trailing stars add no segment, so "**41**42*"
// gives 2 segments. Braces, half-byte wildcards, alternation, odd digit counts, all-star bodies
// and lines with fewer than four fields are refused.
TEST(ParseNdbLine, AcceptsTheHexSubsetOnly) {
  struct Case {
    std::string line;
    bool ok;
    std::string name;
    size_t segments;
  } cases[] = {
      {"Miner.Cfg:0:*:4d5a??00*deadbeef", true, "Miner.Cfg", 2},
      {"Spaced:0:*: 4D 5A ?? 00 * DE AD BE EF :73:255", true, "Spaced", 2},
      {":0:*:6869", true, "pattern-sig", 1},
      {"Gaps:0:*:**41**42*", true, "Gaps", 2},
      {"Braces:0:*:4142{2-4}4344", false, "", 0},
      {"Nibble:0:*:414?", false, "", 0},
      {"Alt:0:*:41(42|43)", false, "", 0},
      {"Odd:0:*:414", false, "", 0},
      {"OnlyStars:0:*:**", false, "", 0},
      {"Short:0:4142", false, "", 0},
      {"# Comment:0:*:4142", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    auto p = parseNdbLine(c.line);
    ASSERT_EQ(p.has_value(), c.ok) << c.line;
    if (!p) continue;
    EXPECT_EQ(p->name, c.name) << c.line;
    EXPECT_EQ(p->segs.size(), c.segments) << c.line;
  }
  auto seg = parseHexPart("4d??");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->b, (std::vector<uint8_t>{0x4d, 0}));
  EXPECT_EQ(seg->mask, (std::vector<bool>{false, true}));
}

// Each segment must start after the previous one ends. For "6162*6263" in "abc", "ab" ends at
// index 1 and "bc" would have to start at index 1, so it fails, while "abbc" matches.
TEST(MatchPattern, SegmentsMatchInOrderWithoutOverlap) {
  auto segs = [](const std::string& hex) { return *parseHexToSegments(hex); };
  struct Case {
    std::string hex;
    std::string data;
    bool match;
  } cases[] = {
      {"4d5a??00*deadbeef", bytes({0x4d, 0x5a, 0x90, 0x00, 0xde, 0xad, 0xbe, 0xef}), true},
      {"4d5a??00*deadbeef", "xx" + bytes({0x4d, 0x5a, 1, 0, 'q', 0xde, 0xad, 0xbe, 0xef}), true},
      {"4d5a??00*deadbeef", bytes({0xde, 0xad, 0xbe, 0xef, 0x4d, 0x5a, 0x90, 0x00}), false},
      {"4d5a??00*deadbeef", bytes({0x4d, 0x5a, 0x00, 0xde, 0xad, 0xbe, 0xef}), false},
      {"6162*6263", "abc", false},  // "bc" would overlap "ab"
      {"6162*6263", "abbc", true},
      {"61*61*61", "aa", false},
      {"61*61*61", "aaa", true},
      {"??????", "ab", false},
      {"??????", "abc", true},
      {"61??63", "ab", false},
      {"61??63", "zzzaXc", true},
      {"61??6263", "xqbcbc", false},
      {"61??6263", "xqbcaqbc", true},  // a later anchor hit is tried after a failed one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchPattern(c.data, segs(c.hex)), c.match) << c.hex << " in " << c.data;
  }
}

// The plain forward scan: every position from `from` in turn.
size_t naiveIndex(std::string_view data, size_t from, const Segment& seg) {
  // Returns the first p >= from where every unmasked byte equals the data byte. When from is past
  // the point where the segment still fits, the loop never runs and npos comes back.
  for (size_t p = from; p + seg.b.size() <= data.size(); ++p) {
    bool ok = true;
    for (size_t i = 0; i < seg.b.size() && ok; ++i)
      ok = seg.mask[i] || static_cast<uint8_t>(data[p + i]) == seg.b[i];
    if (ok) return p;
  }
  return std::string_view::npos;
}

// Fixed seed 7 keeps failures reproducible. A three-letter alphabet with up to 40 bytes gives many
// partial hits for the anchored search to get wrong.
TEST(MatchPattern, AnchoredSearchFindsWhatTheForwardScanFinds) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 3000; ++round) {
    std::string data(static_cast<size_t>(pick(40)), '\0');
    for (char& c : data) c = static_cast<char>('a' + pick(3));  // small alphabet: many hits
    Segment seg;
    int len = 1 + pick(5);
    for (int i = 0; i < len; ++i) {
      bool wild = pick(3) == 0;
      seg.b.push_back(wild ? 0 : static_cast<uint8_t>('a' + pick(3)));
      seg.mask.push_back(wild);
    }
    // pick(size + 2) yields 0 through size + 1, so starts at and past the end are covered too.
    size_t from = static_cast<size_t>(pick(static_cast<int>(data.size()) + 2));
    ASSERT_EQ(indexSegment(data, from, seg), naiveIndex(data, from, seg))
        << "data=" << data << " from=" << from << " round=" << round;
  }
}

// Wraps a TempDir; write returns the full path of the file it created, subdirectories included.
struct SigDir {
  TempDir dir;
  std::string write(const std::string& name, const std::string& content) const {
    return dir.write(name, content);
  }
};

TEST(SigDB, LoadsEachFileKindAndScansInOrder) {
  SigDir d;
  const std::string file68(68, 'x');
  const std::string md5 = base::md5Hex(file68);
  const std::string upperSha = [] {
    std::string s = base::sha256Hex("sha-only");
    for (char& c : s) c = static_cast<char>(std::toupper(c));
    return s;
  }();
  // CRLF endings, a comment line and a blank line must all be skipped, leaving one md5 entry.
  d.write("main.hdb", "# hashes\r\n\r\n" + md5 + ":68:Test.Md5.Sized\r\n");
  d.write("list.txt", upperSha + "\n");
  d.write("only.hsb",
          base::md5Hex("ignored") + ":0:Md5InHsb\n" + std::string(64, 'f') + ":0:ShaInHsb\n");
  d.write("p.ndb", "Test.Pattern:0:*:4d5a??00*deadbeef\nBad:0:*:41{1-2}42\n");
  d.write("README", "This directory holds signatures.\n\x01\x02\xff junk");
  // The file inside sub/ would add a second md5 if subdirectories were read; the md5 count of 1
  // and the clean "nested" case show they are not.
  d.write("sub/nested.hdb", base::md5Hex("nested") + "\n");  // not read: one level only
  // A FIFO among the signature files; Load still has to return.
  ASSERT_EQ(::mkfifo(d.dir.file("pipe.hdb").c_str(), 0644), 0);

  SigDB db(d.dir.path());
  EXPECT_TRUE(db.Empty());
  ASSERT_TRUE(db.Load().ok());
  // Counts are md5, sha256, patterns, files. The md5 from only.hsb scans clean ("ignored"), so a
  // .hsb file adds only its sha256 entry. "Bad" uses braces and is dropped, leaving one pattern.
  EXPECT_EQ(db.Counts(), (DBCounts{1, 2, 1, 5}));
  EXPECT_FALSE(db.Empty());
  EXPECT_EQ(db.Counts().ToJSON(), R"({"md5":1,"sha256":2,"patterns":1,"files":5})");

  struct Case {
    std::string contents;
    SigMatch want;
  } cases[] = {
      {file68, {"Test.Md5.Sized", "md5", true}},
      {"sha-only", {"malware:" + base::toLower(upperSha.substr(0, 12)), "sha256", true}},
      {"xx" + bytes({0x4d, 0x5a, 7, 0, 0xde, 0xad, 0xbe, 0xef}), {"Test.Pattern", "pattern", true}},
      {"ignored", {}},
      {"nested", {}},
      {"clean", {}},
  };
  for (const auto& c : cases) {
    SigMatch m = db.ScanBytes(c.contents);
    EXPECT_EQ(m.found, c.want.found) << c.contents;
    EXPECT_EQ(m.name, c.want.name) << c.contents;
    EXPECT_EQ(m.kind, c.want.kind) << c.contents;
  }
}

TEST(SigDB, SizeMismatchFallsThroughToLaterTables) {
  SigDir d;
  std::string contents = "MZ" + bytes({0x4d, 0x5a, 1, 0, 0xde, 0xad, 0xbe, 0xef});
  // The md5 matches, but the contents are 10 bytes against a stated size of 999. The hash hit is
  // therefore rejected and the pattern table still gets its turn.
  d.write("a.hdb", base::md5Hex(contents) + ":999:WrongSize\n");
  d.write("b.ndb", "Fallback:0:*:4d5a??00*deadbeef\n");
  SigDB db(d.dir.path());
  ASSERT_TRUE(db.Load().ok());
  SigMatch m = db.ScanBytes(contents);
  EXPECT_EQ(m.kind, "pattern");
  EXPECT_EQ(m.name, "Fallback");
}

TEST(SigDB, LastLoadedLineWinsAndFailedLoadKeepsTables) {
  SigDir d;
  std::string h = base::md5Hex("dup");
  d.write("1.hdb", h + ":0:First\n");
  // Both files define the same md5: the md5 count stays 1, and the last line read, which has no
  // name, supplies the entry.
  d.write("2.hdb", h + ":0:Second\n" + h + "\n");  // the last line names it malware:...
  SigDB db(d.dir.path());
  ASSERT_TRUE(db.Load().ok());
  EXPECT_EQ(db.Counts(), (DBCounts{1, 0, 0, 2}));
  EXPECT_EQ(db.ScanBytes("dup").name, "malware:" + h.substr(0, 12));

  // A file that vanished vanishes from the tables at the next load.
  std::filesystem::remove(d.dir.file("2.hdb"));
  ASSERT_TRUE(db.Load().ok());
  EXPECT_EQ(db.ScanBytes("dup").name, "First");

  SigDB missing(d.dir.file("nope"));
  EXPECT_FALSE(missing.Load().ok());
  EXPECT_TRUE(missing.Empty());

  std::filesystem::remove_all(d.dir.path());
  // Loading from a directory that is gone fails but leaves the previous tables and counts in
  // place.
  Status err = db.Load();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(db.Counts(), (DBCounts{1, 0, 0, 1}));
  EXPECT_EQ(db.ScanBytes("dup").name, "First");
}

TEST(SigDB, HugeJunkFileLoadsWithoutEntries) {
  SigDir d;
  std::string big = d.dir.file("huge.bin");
  int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 100 << 20 is 104,857,600 bytes with no newline; the file counts as loaded but yields no
  // entries.
  ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);  // 100 MiB of NUL bytes, one "line"
  ::close(fd);
  SigDB db(d.dir.path());
  ASSERT_TRUE(db.Load().ok());
  EXPECT_EQ(db.Counts(), (DBCounts{0, 0, 0, 1}));
  EXPECT_TRUE(db.Empty());
}

// A limit of 0 or -1 scans any size. A limit equal to the size is allowed, and one byte less skips
// the file. Special files, directories and missing paths report not found.
TEST(SigDB, ScanFileFollowsLinksAndSkipsSpecialOrLargeFiles) {
  SigDir sigs;
  TempDir files;
  std::string body = "payload-bytes";
  sigs.write("s.hdb", base::md5Hex(body) + ":0:Payload\n");
  SigDB db(sigs.dir.path());
  ASSERT_TRUE(db.Load().ok());

  std::string real = files.write("real.bin", body);
  std::string link = files.file("link.bin");
  std::filesystem::create_symlink(real, link);
  std::string fifo = files.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string sock = files.file("sock");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf truncates the path to the fixed sun_path size instead of overrunning it.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    int64_t limit;
    bool found;
  } cases[] = {
      {real, 0, true},
      {real, static_cast<int64_t>(body.size()), true},
      {real, static_cast<int64_t>(body.size()) - 1, false},
      {real, -1, true},
      {link, 0, true},
      {fifo, 0, false},  // must not block waiting for a writer
      {sock, 0, false},
      {"/dev/zero", 0, false},
      {files.path(), 0, false},
      {files.file("missing"), 0, false},
  };
  for (const auto& c : cases) {
    SigMatch m = db.ScanFile(c.path, c.limit);
    EXPECT_EQ(m.found, c.found) << c.path << " limit " << c.limit;
    if (c.found) {
      EXPECT_EQ(m.name, "Payload");
    }
  }
  ::close(s);
}

// Each wildcard byte is two characters, so n bytes give 2n characters.
std::string wildcards(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "??";
  return s;
}

// A few fixed bytes around many wildcards hit at nearly every position of a large
// file, each hit verified over the whole segment: such patterns are refused.
TEST(SigDB, RefusesPatternsWithoutAFixedAnchorAndLogsThemOnce) {
  // A pattern needs four consecutive fixed bytes within one segment. "414243*444546" has runs of
  // only three and is refused, and a run of four anywhere is enough even next to 2,000 wildcards.
  struct Case {
    std::string hex;
    bool loaded;
  } cases[] = {
      {"41" + wildcards(2000) + "42", false},  // two fixed bytes around 2,000 wildcards
      {"de??????ad", false},
      {"414243*444546", false},
      {"41424344", true},
      {"4d5a??00*deadbeef", true},  // one segment with a run of four is enough
      {"41424344" + wildcards(2000) + "42", true},
  };
  SigDir d;
  std::string ndb;
  for (size_t i = 0; i < std::size(cases); ++i)
    ndb += "P" + std::to_string(i) + ":0:*:" + cases[i].hex + "\n";
  d.write("p.ndb", ndb);
  SigDB db(d.dir.path());
  logging::Capture log;
  ASSERT_TRUE(db.Load().ok());
  // Each refused pattern must appear exactly once in the captured log after two loads.
  ASSERT_TRUE(db.Load().ok());  // a reload does not repeat the warnings
  int64_t loaded = 0;
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string line = "[W] threat sigdb p.ndb: pattern P" + std::to_string(i) +
                       " refused: no run of 4 fixed bytes";
    size_t n = 0;
    // Adding the bool counts the exact matching lines.
    for (const auto& l : log.lines()) n += l == line;
    EXPECT_EQ(n, cases[i].loaded ? 0u : 1u) << cases[i].hex.substr(0, 20);
    loaded += cases[i].loaded;
  }
  EXPECT_EQ(db.Counts().Patterns, loaded);
  EXPECT_EQ(longestFixedRun(*parseHexToSegments("41??4243*4445464748??")), 5u);
}

TEST(SigDB, PatternMatchingStopsAtTheTimeBudget) {
  SigDir d;
  std::string hashed = "hashed contents";
  d.write("h.hdb", base::md5Hex(hashed) + ":0:By.Hash\n");
  d.write("p.ndb", "Late:0:*:6c617465\n");
  // A zero budget leaves no time for patterns, but hash lookups run before any budget check.
  SigDB spent(d.dir.path(), std::chrono::milliseconds(0));
  SigDB ample(d.dir.path());
  ASSERT_TRUE(spent.Load().ok());
  ASSERT_TRUE(ample.Load().ok());

  SigMatch m = spent.ScanBytes("too late");
  EXPECT_FALSE(m.found);
  EXPECT_TRUE(m.timedOut);
  EXPECT_EQ(spent.ScanBytes(hashed).name, "By.Hash");  // hashes come first, always
  m = ample.ScanBytes("too late");
  EXPECT_TRUE(m.found && !m.timedOut);

  // The matcher itself looks at the clock while it walks a large buffer.
  std::string data(1 << 20, 'A');
  // Four fixed 'A's anchor at almost every position of the all-'A' buffer. Each hit is verified
  // over 69 bytes and fails at the final 42, so the scan is long enough to reach the deadline.
  auto segs = *parseHexToSegments("41414141" + wildcards(64) + "42");
  // The third argument is a deadline in thread CPU time: "now" has already passed, giving
  // TimedOut, while an hour ahead lets the scan finish with NoMatch.
  EXPECT_EQ(matchPattern(data, segs, threadCPUTime()), PatternResult::TimedOut);
  EXPECT_EQ(matchPattern(data, segs, threadCPUTime() + std::chrono::hours(1)),
            PatternResult::NoMatch);
}

// A reload swaps the tables while a scan that is still matching keeps the ones it
// started with: the reload never waits for it.
TEST(SigDB, ReloadDoesNotWaitForAScanInProgress) {
  SigDir d;
  std::string slow = "41414141";
  // The pattern ends in 42, which the all-'A' data never contains. Every anchor hit is checked
  // across about 2,000 bytes, so the scan runs until the 3000 ms budget.
  for (int i = 0; i < 1000; ++i) slow += "??41";
  d.write("p.ndb", "Slow:0:*:" + slow + "42\n");
  SigDB db(d.dir.path(), std::chrono::milliseconds(3000));
  ASSERT_TRUE(db.Load().ok());
  std::string data(20 << 20, 'A');
  std::atomic<bool> started{false}, finished{false};
  SigMatch m;
  std::thread scan([&] {
    started = true;
    m = db.ScanBytes(data);
    finished = true;
  });
  while (!started) std::this_thread::yield();
  // The sleep gives the scan time to get into matching before the reload rewrites the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  d.write("p.ndb", "Quick:0:*:51554943\n");
  ASSERT_TRUE(db.Load().ok());
  // Load has returned while the scan thread is still running, so it did not wait for the old
  // tables to be released.
  EXPECT_FALSE(finished) << "the reload waited for the scan";
  EXPECT_EQ(db.ScanBytes("xQUICKx").name, "Quick");
  scan.join();
  // The slow scan kept its old pattern and ended on the budget, not with a match.
  EXPECT_TRUE(m.timedOut);
}

}  // namespace
}  // namespace vesk::threat
