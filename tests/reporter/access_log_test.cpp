/*
 * Exercises the access-log parsers and LogTracker, which follows one log file and saves its read
 * position. The parser tests call ParseLine with a layout name, plus a compiled user pattern for
 * "regex", and check method, normalized path, status and duration in milliseconds. NormalizePath,
 * durToMs, goDurToMs and atoiSafe are also checked on their own. The tracker tests use TrackerTest
 * for a temporary log and state directory: they build a tracker, append lines and call ReadNew,
 * checking the records and the JSON state file of offset and inode. A tracker opened on an
 * existing file starts at its end, so lines written before the open are never returned.
 */
#include "reporter/access_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "fixtures.h"
#include "logging/capture.h"
#include "support/temp_dir.h"

namespace vesk::reporter {
namespace {

using testing::nginxLine;
using vesk::testing::readAll;
using vesk::testing::TempDir;

// Opens in binary append mode, creating the file when it is absent, so each call adds its text
// after what the log already holds.
void append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Returns exactly bytes bytes ending in a newline: whole copies of line while they fit, then 'x'
// padding that completes one last line. Example: a 10-byte line and bytes 25 give two copies, four
// 'x' and a newline. The loop must leave at least one byte free.
std::string repeatLines(const std::string& line, size_t bytes) {
  std::string out;
  while (out.size() + line.size() <= bytes) out += line;
  out.append(bytes - out.size() - 1, 'x');
  return out + "\n";
}

// An empty format reads as gin here, while "GIN" and unknown names give no record. Durations
// become milliseconds: 250µs gives 0.25, 2.5s gives 2500 and 800ns gives 0.0008. A malformed
// number keeps the record with 0 ms, but a bare m unit, or a bar line with no unit, rejects the
// line. Go-style parts add up: 1h2m3.25s is 3600000 + 120000 + 3250 = 3723250. An nginx status too
// large for int64 becomes 0.
TEST(ParseLine, LayoutsUnitsAndStatus) {
  const std::string gin =
      "[GIN] 2024/05/06 - 10:21:00 | 200 |    1.234567ms |       127.0.0.1 | GET      "
      "\"/api/users/123?x=1\"";
  struct Case {
    std::string line, format;
    bool ok;
    std::string method, path;
    int64_t status;
    double ms;
  } cases[] = {
      {gin, "gin", true, "GET", "/api/users/:id?x=1", 200, 1.234567},
      {gin, "", true, "GET", "/api/users/:id?x=1", 200, 1.234567},
      {"[GIN] t | 404 | 250µs | ::1 | POST \"/a b\"", "gin", true, "POST", "/a b", 404, 0.25},
      {"[GIN] t | 201 | 250us | ::1 | put \"/x\"", "gin", true, "put", "/x", 201, 0.25},
      {"[GIN] t | 500 | 2.5s | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 500, 2500},
      {"[GIN] t | 200 | 800ns | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 200, 0.0008},
      {"[GIN] t | 200 | 1.2.3ms | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 200, 0},
      {"[GIN] t | 200 | 5m | ::1 | GET \"/x\"", "gin", false, "", "", 0, 0},
      // Gin writes a minute or more as a Go duration.
      {"[GIN] t | 200 |     1m2.5s | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 200, 62500},
      {"[GIN] t | 504 | 1h2m3.25s | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 504, 3723250},
      {"[GIN] t | 200 | 2m0s | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 200, 120000},
      {"[GIN] t | 200 | 1m2.5ms | ::1 | GET \"/x\"", "gin", true, "GET", "/x", 200, 0},
      {gin, "GIN", false, "", "", 0, 0},
      {gin, "apache", false, "", "", 0, 0},
      {"2024-05-06 10:21:00 | 10.0.0.1 | 302 | 12.5 ms | DELETE | "
       "/v1/items/0a1b2c3d-0000-4000-8000-"
       "00000000abcd",
       "bar", true, "DELETE", "/v1/items/:uuid", 302, 12.5},
      {"x |10.0.0.1|200|3us|GET|/q", "bar", true, "GET", "/q", 200, 0.003},
      {"| c | 200 | 3 | GET | /q", "bar", false, "", "", 0, 0},  // no unit
      {nginxLine("GET", "/items/42", 404, "0.125"), "nginx", true, "GET", "/items/:id", 404, 125},
      {nginxLine("HEAD", "/", 200, ""), "nginx", true, "HEAD", "/", 200, 0},
      {"\"GET / HTTP/1.1\" 99999999999999999999 0 \"-\" \"-\"", "nginx", true, "GET", "/", 0, 0},
      {"127.0.0.1 - - [t] \"GET /\" 200 2 \"-\" \"-\"", "nginx", false, "", "", 0, 0},
      {gin, "nginx", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.line);
    auto r = ParseLine(c.line, c.format, nullptr);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Path, c.path);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_DOUBLE_EQ(r->DurationMs, c.ms);
  }
}

// A user pattern supplies the named groups method, path, status and duration_ms. Its duration is
// taken as milliseconds with no unit conversion, and text that is not a finite number gives 0.
// compileUserPattern returns null for a pattern that does not compile, and "regex" with a null
// pattern gives no record.
TEST(ParseLine, CustomPatternDefaultsAndFailures) {
  auto full =
      compileUserPattern(R"(^(?P<method>\w+) (?P<path>\S+) (?P<status>\d+) (?P<duration_ms>\S+)$)");
  // Unanchored and with an optional duration, so "level=info code=503" matches mid-line with no
  // method, path or time; these fall back to "?", "?" and 0.
  auto bare = compileUserPattern(R"(code=(?P<status>\d+)(?: t=(?P<duration_ms>[\d.]+))?)");
  ASSERT_TRUE(full && bare);
  EXPECT_EQ(compileUserPattern("(?P<status>\\d+"), nullptr);  // does not compile

  auto r = ParseLine("GET /users/12345 200 17.5", "regex", full.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "/users/:id");
  EXPECT_EQ(r->DurationMs, 17.5);  // already milliseconds

  r = ParseLine("GET /x 200 soon", "regex", full.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DurationMs, 0);
  r = ParseLine("GET /x 200 inf", "regex", full.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->DurationMs, 0);  // not a finite time

  r = ParseLine("level=info code=503", "regex", bare.get());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Method, "?");
  EXPECT_EQ(r->Path, "?");
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->DurationMs, 0);

  EXPECT_FALSE(ParseLine("code=503", "regex", nullptr));
  EXPECT_FALSE(ParseLine("nothing here", "regex", bare.get()));
}

// namedGroups searches without anchoring, matching "acd" inside "zzacd", and returns only the
// named groups, so the unnamed (d) adds no entry. A group that took no part maps to empty text,
// and no match gives an empty optional.
TEST(ParseLine, NamedGroupsGiveEmptyTextForGroupsThatTookNoPart) {
  RE2 re("a(?P<x>b)?(?P<y>c*)(d)");
  auto g = namedGroups(re, "zzacd");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->size(), 2u);
  EXPECT_EQ((*g)["x"], "");
  EXPECT_EQ((*g)["y"], "c");
  EXPECT_FALSE(namedGroups(re, "zz"));
}

TEST(ParseLine, BinaryAndHugeLinesDoNotMatchOrCrash) {
  // The explicit length keeps the leading NUL byte, where the C-string constructor would stop.
  std::string binary("\x00\xff\xfe[GIN] | 200 | 1ms | x | GET \"/\xff\"\x01", 35);
  auto r = ParseLine(binary, "gin", nullptr);  // bytes are matched as they are
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Path, "/\xff");
  std::string huge(8 << 20, 'a');
  EXPECT_FALSE(ParseLine(huge, "nginx", nullptr));
  EXPECT_FALSE(ParseLine(huge, "gin", nullptr));
  EXPECT_FALSE(ParseLine(huge, "bar", nullptr));
}

// A UUID segment becomes :uuid, 32 or more hex characters become :hash, and then two or more
// digits after a slash become :id, even when letters follow. The hash rule runs first, so "12"
// plus 30 f's is a hash. 31 hex letters and single digits stay as they are, and nothing after '?'
// is changed.
TEST(NormalizePath, Rewrites) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/api/users/123/orders?page=10", "/api/users/:id/orders?page=10"},
      {"/files/0a1b2c3d-0000-4000-8000-00000000abcd", "/files/:uuid"},
      {"/blob/" + std::string(40, 'a'), "/blob/:hash"},
      {"/blob/12" + std::string(30, 'f'), "/blob/:hash"},  // hash before the digit rule
      {"/blob/" + std::string(31, 'f'), "/blob/" + std::string(31, 'f')},
      {"/2024report", "/:idreport"},
      {"/v1", "/v1"},
      {"/12", "/:id"},
      {"/a/1/b", "/a/1/b"},
      {"/x?/12", "/x?/12"},  // the query is kept as it is
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePath(c.in), c.want) << c.in;
}

// Differential check: the expected path applies three RE2 global replacements, in the order uuid,
// hash, id, to the part before the first '?' and then reattaches the rest. The fixed seed makes
// the 20000 pseudo-random paths the same on every run, so a failure repeats with the same input.
TEST(NormalizePath, AgreesWithTheRegexRewrites) {
  RE2 uuid("/[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  RE2 hash("/[0-9a-fA-F]{32,}");
  RE2 id("/\\d{2,}");
  const std::string alphabet = "/0123456789abcdefABCDEFgz-?";
  const char* kinds[] = {"/:uuid", "/:hash", "/:id"};
  int seen[3] = {0, 0, 0};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7fff; };
  for (int n = 0; n < 20000; ++n) {
    std::string path;
    size_t len = next() % 90;
    // Runs of one kind make long hex and digit sequences likely.
    while (path.size() < len) {
      char c = alphabet[next() % alphabet.size()];
      path.append(1 + next() % (c == '/' ? 1 : 14), c);
    }
    if (n % 7 == 0) path = "/" + std::string("0a1b2c3d-0000-4000-8000-00000000abcd") + path;
    std::string head = path.substr(0, path.find('?'));
    std::string want = head;
    RE2::GlobalReplace(&want, uuid, "/:uuid");
    RE2::GlobalReplace(&want, hash, "/:hash");
    RE2::GlobalReplace(&want, id, "/:id");
    if (head.size() < path.size()) want += path.substr(head.size());
    ASSERT_EQ(NormalizePath(path), want) << path;
    for (int k = 0; k < 3; ++k) seen[k] += want.find(kinds[k]) != std::string::npos;
  }
  for (int k = 0; k < 3; ++k) EXPECT_GT(seen[k], 100) << kinds[k];  // each rewrite exercised
}

// durToMs scales by unit: s times 1000, ms as is, us or µs divided by 1000, ns divided by 1e6. An
// empty or unknown unit such as h leaves the number unscaled, and an empty or unparsable number
// gives 0.
TEST(DurToMs, Units) {
  struct Case {
    const char *number, *unit;
    double want;
  } cases[] = {
      {"1.5", "s", 1500},  {"7", "ms", 7},        {"250", "us", 0.25},
      {"250", "µs", 0.25}, {"800", "ns", 0.0008}, {"3", "", 3},
      {"3", "h", 3},       {"x", "ms", 0},        {"", "s", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(durToMs(c.number, c.unit), c.want) << c.number;
}

// Hours and minutes may come before the last part, whose unit is given separately: "1h5" with s is
// 3600000 + 5000 = 3605000. Minutes before an ms part, or a part too large to be finite, give 0.
TEST(GoDurToMs, HoursAndMinutesLeadTheSeconds) {
  const std::string huge(400, '9');
  struct Case {
    std::string number, unit;
    double want;
  } cases[] = {
      {"1m2.5", "s", 62500}, {"1h0m0", "s", 3600000}, {"1h5", "s", 3605000}, {"250", "µs", 0.25},
      {"1m2", "ms", 0},      {huge + "h0m1", "s", 0}, {"1m" + huge, "s", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(goDurToMs(c.number, c.unit), c.want) << c.number;
}

// atoiSafe accepts only a whole integer within int64, with an optional sign; trailing text, empty
// input and overflow give 0. orDefault uses the fallback only for empty text.
TEST(AtoiSafe, IntegersOnly) {
  EXPECT_EQ(atoiSafe("200"), 200);
  EXPECT_EQ(atoiSafe("-5"), -5);
  EXPECT_EQ(atoiSafe("+7"), 7);
  EXPECT_EQ(atoiSafe("2x"), 0);
  EXPECT_EQ(atoiSafe(""), 0);
  EXPECT_EQ(atoiSafe("99999999999999999999"), 0);
  EXPECT_EQ(orDefault("", "?"), "?");
  EXPECT_EQ(orDefault("a", "?"), "a");
}

// dir is declared first so that it exists when log and state are initialized from it; neither path
// is created here. open builds an nginx tracker with no custom pattern over these two paths.
struct TrackerTest : ::testing::Test {
  TempDir dir;
  std::string log = dir.file("access.log");
  std::string state = dir.file("state");
  std::unique_ptr<LogTracker> open(const std::string& format = "nginx") {
    return NewLogTracker(state, log, format, "");
  }
  std::string stateText(const LogTracker& t) { return readAll(t.statePath()); }
};

TEST_F(TrackerTest, StateFileNameAndFirstStartAtTheEnd) {
  // An existing 1 GiB log (sparse): its old contents are never reported.
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);
  ::close(fd);
  auto t = open();
  // The first open has already written the state: offset 1073741824, which is the file size, and
  // the inode. The file name is built from the first 16 hex digits of the MD5 of the log path.
  EXPECT_EQ(t->statePath(), state + "/logstate-" + base::md5Hex(log).substr(0, 16) + ".json");
  struct stat st {};
  ::stat(log.c_str(), &st);
  EXPECT_EQ(stateText(*t), R"({"log_path":")" + log + R"(","offset":1073741824,"inode":)" +
                               std::to_string(st.st_ino) + "}");
  EXPECT_TRUE(t->ReadNew().empty());
  append(log, nginxLine("GET", "/new", 200));
  auto got = t->ReadNew();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/new");
  // A restart continues from the saved position.
  append(log, nginxLine("GET", "/later", 200));
  auto again = open()->ReadNew();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].Path, "/later");
}

// ReadNew on a thread of its own: a read that blocks (a named pipe opened without
// O_NONBLOCK waits for a writer) is released by opening the pipe for writing and
// reported as a failure instead of hanging the test.
std::vector<Record> readUnblocked(LogTracker& t, const std::string& path) {
  // launch::async forces a separate thread, so wait_for can time out while ReadNew is stuck.
  auto done = std::async(std::launch::async, [&] { return t.ReadNew(); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "ReadNew blocked on " << path;
    // Opening a FIFO write-only with O_NONBLOCK succeeds once a reader is waiting, which releases
    // the blocked open; done.get then collects its result.
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  return done.get();
}

// A FIFO, a symlink to a file holding a line, and a directory take the log path in turn. Two reads
// must return nothing and log exactly one warning between them. A regular file put in its place is
// then read from offset 0, and putting the bad entry back warns a second time.
TEST_F(TrackerTest, OnlyARegularFileIsReadAndTheOpenNeverBlocks) {
  std::string target = dir.file("elsewhere.log");
  append(target, nginxLine("GET", "/secret", 200));
  struct Case {
    const char* what;
    std::function<void()> place;
    std::string warning;
  } cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "is a named pipe"},
      {"symbolic link", [&] { std::filesystem::create_symlink(target, log); },
       "is a symbolic link"},
      {"directory", [&] { std::filesystem::create_directory(log); }, "is not a regular file"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(log);
    std::filesystem::remove_all(state);
    c.place();
    auto t = open();
    // Created after the tracker, so the warning counts below cover only the reads.
    logging::Capture logs;
    EXPECT_TRUE(readUnblocked(*t, log).empty()) << c.what;
    EXPECT_TRUE(readUnblocked(*t, log).empty()) << c.what;
    auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[W] access log " + log + " " + c.warning + ", skipped"),
              1)
        << c.what << "\n"
        << base::join(lines, "\n");
    // A regular file in its place is read from its start; a later refusal warns again.
    std::filesystem::remove_all(log);
    append(log, nginxLine("GET", "/back", 200));
    auto got = t->ReadNew();
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].Path, "/back");
    std::filesystem::remove(log);
    c.place();
    EXPECT_TRUE(readUnblocked(*t, log).empty()) << c.what;
    lines = logs.lines();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.ends_with(c.warning + ", skipped"); }),
        2)
        << c.what;
  }
}

// The state file is deleted after open. A ReadNew with nothing new writes it again with the same
// text, and a second such read changes nothing.
TEST_F(TrackerTest, NothingAppendedRewritesTheSameState) {
  append(log, nginxLine("GET", "/", 200));
  auto t = open();
  std::string before = stateText(*t);
  ::unlink(t->statePath().c_str());
  EXPECT_TRUE(t->ReadNew().empty());
  EXPECT_EQ(stateText(*t), before);
  EXPECT_TRUE(t->ReadNew().empty());
  EXPECT_EQ(stateText(*t), before);
}

// When the log is missing at open, no state is written, and a log that appears later is read from
// offset 0. The junk and empty lines are skipped, leaving two records.
TEST_F(TrackerTest, MissingLogIsReadFromItsStartOnceItAppears) {
  auto t = open();
  EXPECT_FALSE(base::pathExists(t->statePath()));  // nothing written yet
  EXPECT_TRUE(t->ReadNew().empty());
  append(log, nginxLine("GET", "/a", 200) + "junk\n\n" + nginxLine("GET", "/b", 500));
  auto got = t->ReadNew();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Status, 500);
}

// After the rename the log path holds another inode, so the new file is read from its start.
// "/unread", appended to the old file just before the rename, is never returned.
TEST_F(TrackerTest, RotationReadsTheNewFileFromItsStart) {
  append(log, nginxLine("GET", "/old", 200));
  auto t = open();
  append(log, nginxLine("GET", "/unread", 200));  // lost with the old file
  ASSERT_EQ(::rename(log.c_str(), (log + ".1").c_str()), 0);
  append(log, nginxLine("GET", "/fresh", 200));
  auto got = t->ReadNew();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/fresh");
}

// Truncation is detected only by comparing the file size with the saved offset; the inode stays
// the same. With 100 bytes, 100 < 5000, so reading restarts at 0. With 6000 bytes reading resumes
// at 5000, and because repeatLines ends the 5000-byte head on a newline, only "/tail" lines
// follow.
TEST_F(TrackerTest, TruncationIsNoticedOnlyWhenTheFileIsShorter) {
  struct Case {
    size_t newBytes;
    int64_t offsetAfter;
    std::string path;  // of every record read
  } cases[] = {
      {100, 100, "/new"},     // 100 < 5000: read from the start
      {6000, 6000, "/tail"},  // 6000 >= 5000: unnoticed, resumes at 5000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.newBytes);
    ::unlink((state + "/" + LogTracker::stateFileName(log)).c_str());
    ::unlink(log.c_str());
    append(log, repeatLines(nginxLine("GET", "/old", 200), 5000));
    auto t = open();
    ASSERT_EQ(t->state().Offset, 5000);
    ASSERT_EQ(::truncate(log.c_str(), 0), 0);
    if (c.newBytes == 100) {
      append(log, repeatLines(nginxLine("GET", "/new", 200), 100));
    } else {
      append(log, repeatLines(nginxLine("GET", "/head", 200), 5000) +
                      repeatLines(nginxLine("GET", "/tail", 200), 1000));
    }
    auto got = t->ReadNew();
    EXPECT_EQ(t->state().Offset, c.offsetAfter);
    EXPECT_FALSE(got.empty());
    for (const auto& r : got) EXPECT_EQ(r.Path, c.path);
  }
}

// Each text here is unusable: not JSON, not an object, a negative offset under another log_path,
// or an offset past the end under another inode. The empty second ReadNew shows that the first one
// saved a valid position.
TEST_F(TrackerTest, BadStateFiles) {
  append(log, nginxLine("GET", "/a", 200));
  std::string name = state + "/" + LogTracker::stateFileName(log);
  struct Case {
    std::string text;
    size_t records;  // read from 0 unless the state matches the file
  } cases[] = {
      {"{not json", 1},
      {"[]", 1},
      {R"({"log_path":"x","offset":-5,"inode":0})", 1},
      {R"({"offset":99999,"inode":1})", 1},  // past the end, other inode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(base::mkdirAll(state).ok());
    EXPECT_TRUE(base::writeFileWhole(name, c.text).ok());
    auto t = open();
    EXPECT_EQ(t->ReadNew().size(), c.records);
    EXPECT_EQ(t->ReadNew().size(), 0u);
  }
  // Past the end of the same file: truncation rule, read from 0.
  struct stat st {};
  ::stat(log.c_str(), &st);
  EXPECT_TRUE(
      base::writeFileWhole(name, R"({"offset":99999,"inode":)" + std::to_string(st.st_ino) + "}")
          .ok());
  EXPECT_EQ(open()->ReadNew().size(), 1u);
}

// The state directory would lie under a regular file and cannot be created, yet the tracker still
// starts at the end of the log and reads the later "/b".
TEST_F(TrackerTest, UnwritableStateDirectoryStillReads) {
  EXPECT_TRUE(base::writeFileWhole(dir.file("plain"), "").ok());
  append(log, nginxLine("GET", "/a", 200));
  auto t = NewLogTracker(dir.file("plain") + "/state", log, "nginx", "");
  append(log, nginxLine("GET", "/b", 200));
  auto got = t->ReadNew();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/b");
}

// The pattern does not compile, so no line parses, yet the offset still advances: the 2 bytes of
// "x" and its newline were skipped at open, and the 9 bytes of the new line bring it to 11.
TEST_F(TrackerTest, InvalidCustomPatternParsesNothing) {
  append(log, "x\n");
  auto t = NewLogTracker(state, log, "regex", "(?P<status>");
  append(log, "code=200\n");
  EXPECT_TRUE(t->ReadNew().empty());
  EXPECT_EQ(t->state().Offset, 11);  // consumed all the same
}

TEST_F(TrackerTest, ReadsAtMostOneChunkAndSplitsAtTheCut) {
  // A sparse file of zeros, then two lines; the 50 MiB cut falls inside the
  // request of the first line, whose two pieces then both fail to parse.
  std::string first = nginxLine("GET", "/first", 200);
  std::string second = nginxLine("GET", "/second", 200);
  // cut counts the bytes of the first line through "/fi". kMaxReadBytes - 1 - cut zeros plus the
  // leading newline make that prefix end exactly at kMaxReadBytes.
  int64_t cut = static_cast<int64_t>(first.find("/first") + 3);
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::ftruncate(fd, kMaxReadBytes - 1 - cut), 0);
  ::close(fd);
  auto t = open();
  ::unlink(t->statePath().c_str());
  // The state written at open is removed and the tracker is dropped, so the next open loads the
  // handwritten offset 0 with this inode.
  t = nullptr;
  EXPECT_TRUE(base::mkdirAll(state).ok());
  struct stat st {};
  ::stat(log.c_str(), &st);
  // The state of a log that was read up to 0 with this inode.
  EXPECT_TRUE(base::writeFileWhole(state + "/" + LogTracker::stateFileName(log),
                                   R"({"offset":0,"inode":)" + std::to_string(st.st_ino) + "}")
                  .ok());
  append(log, "\n" + first + second);
  t = open();
  // The first chunk stops at kMaxReadBytes with nothing parsed and lastReadFull set. The fragment
  // before the cut is consumed rather than held back, so the next read starts mid-line and only
  // "/second" parses.
  EXPECT_TRUE(t->ReadNew().empty());
  EXPECT_EQ(t->state().Offset, kMaxReadBytes);
  EXPECT_TRUE(t->lastReadFull());
  auto got = t->ReadNew();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/second");
  EXPECT_FALSE(t->lastReadFull());
}

}  // namespace
}  // namespace vesk::reporter
