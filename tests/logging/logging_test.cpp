/*
 * Tests the logging module end to end. Init or InitWithOptions opens monitor.log under a directory
 * and refuses unsafe files or directories, and the Infof, Warnf and Errorf calls and their Proc
 * variants write one record per line to that file. A Capture sees the same records without the
 * timestamp. Options lets a test set the rotation limits by size or line count and inject the
 * clock, so it can cross local midnight, where files are rotated and old rotated files expire.
 * Each test calls Init afresh after the fixture's TearDown has run Shutdown. Flush must come
 * before reading the file.
 */
#include "logging/logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <regex>

#include "base/fs.h"
#include "logging/capture.h"
#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace vesk::logging {
namespace {

// Gives each test its own temporary log directory and calls Shutdown afterwards, so the next
// test's Init does not find this test's logger still open.
class LoggingTest : public ::testing::Test {
 protected:
  void TearDown() override { Shutdown(); }
  std::vector<std::string> files() {
    auto r = base::listDir(dir.path());
    // A failed listing yields an empty list, so the lookups that follow fail the test instead of
    // throwing.
    return r.ok() ? r.value() : std::vector<std::string>{};
  }
  int mode(const std::string& name) {
    struct stat st {};
    ::stat(dir.file(name).c_str(), &st);
    // Keeps only the permission bits. If stat fails, st stays zeroed and the result is 0, which
    // fails any mode check.
    return st.st_mode & 0777;
  }
  testing::TempDir dir;
};

// Builds a local time rather than UTC, because the rotated file names and the midnight cut follow
// the local day.
std::time_t localTime(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // -1 lets mktime decide whether daylight saving applies, so the given wall-clock time is kept as
  // written.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

TEST_F(LoggingTest, RecordLayoutAndProcPrefix) {
  std::string logDir = dir.file("a/b");
  ASSERT_TRUE(Init(logDir, 7).ok());
  EXPECT_EQ(mode("a/b/monitor.log"), 0640);
  Capture cap;
  // Arguments are typed values (int64_t, std::string) matched to %d and %s, not C varargs.
  Infof("hello %d %s", int64_t{5}, std::string("x"));
  Warnf("careful");
  Errorf("broken: %v", std::string("disk"));
  // An empty service name is written as service=unknown. %.1f turns 12.345 into 12.3, and %% gives
  // a literal percent sign.
  ProcInfof(42, "", "cpu %.1f%%", 12.345);
  ProcWarnf(7, "api", "slow");
  // Records may sit in a buffer until Flush, so the file is read only after it.
  Flush();
  std::string text = testing::readAll(logDir + "/monitor.log");
  // Every record must be a date, a time with milliseconds, two spaces, the level letter in
  // brackets, two spaces, then the message.
  std::regex line(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}  \[(I|W|E)\]  .*$)");
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits the text into records at each newline; every record written is expected to end in one.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << text;
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
  EXPECT_NE(lines[0].find("  [I]  hello 5 x"), std::string::npos);
  EXPECT_NE(lines[2].find("  [E]  broken: disk"), std::string::npos);
  // Captured lines drop the timestamp and use single spaces. Proc records gain a pid= and service=
  // prefix in front of the message.
  EXPECT_EQ(cap.lines(),
            (std::vector<std::string>{"[I] hello 5 x", "[W] careful", "[E] broken: disk",
                                      "[I] pid=42 service=unknown cpu 12.3%",
                                      "[W] pid=7 service=api slow"}));
}

TEST_F(LoggingTest, UncreatableDirectoryIsAnError) {
  // A regular file stands where a directory is needed, so the directory below it cannot be
  // created.
  std::string blocker = dir.write("file", "x");
  auto err = Init(blocker + "/sub", 7);
  ASSERT_FALSE(err.ok());
}

TEST_F(LoggingTest, RotatesBySizeWithSequenceNumbersAndMode0440) {
  std::time_t now = localTime(2026, 3, 15, 12, 0, 0);
  Options o;
  // Each record is 23 timestamp characters, 7 for the level field, 40 x and a newline, 71 bytes in
  // all. Two records make 142 bytes and a third would reach 213, so at most two fit under 200, and
  // twelve records spread over several sequence-numbered files.
  o.maxBytes = 200;
  // The lambda reads now by reference, so a test can move the clock between calls.
  o.clock = [&] { return now; };
  ASSERT_TRUE(InitWithOptions(dir.path(), 7, o).ok());
  for (int i = 0; i < 12; ++i) Infof("%s", std::string(40, 'x'));
  auto names = files();
  EXPECT_NE(std::find(names.begin(), names.end(), "monitor.2026-03-15.001.log"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "monitor.2026-03-15.002.log"), names.end());
  // A rotated file is made read-only (0440), while the live file stays 0640.
  EXPECT_EQ(mode("monitor.2026-03-15.001.log"), 0440);
  for (const auto& n : names) {
    struct stat st {};
    ::stat(dir.file(n).c_str(), &st);
    EXPECT_LE(st.st_size, 200) << n;  // no file passes the limit
  }
}

TEST_F(LoggingTest, RotatesByLineCount) {
  std::time_t now = localTime(2026, 3, 15, 12, 0, 0);
  Options o;
  o.maxLines = 3;
  o.clock = [&] { return now; };
  ASSERT_TRUE(InitWithOptions(dir.path(), 7, o).ok());
  for (int i = 0; i < 7; ++i) Infof("line %d", int64_t{i});
  Flush();
  std::string first = testing::readAll(dir.file("monitor.2026-03-15.001.log"));
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 3);
  std::string current = testing::readAll(dir.file("monitor.log"));
  EXPECT_NE(current.find("line 6"), std::string::npos);
  EXPECT_EQ(std::count(current.begin(), current.end(), '\n'), 1);
}

TEST_F(LoggingTest, RotatesAtLocalMidnightAndExpiresOldFiles) {
  std::time_t now = localTime(2026, 3, 15, 23, 59, 59);
  Options o;
  o.clock = [&] { return now; };
  std::string old = dir.write("monitor.2026-03-01.001.log", "old\n");
  std::string recent = dir.write("monitor.2026-03-14.001.log", "recent\n");
  std::string other = dir.write("notes.txt", "keep\n");
  // Sets each planted file's modification time to the date in its name. The 1 March file must
  // expire and the 14 March one must stay. notes.txt stays despite being the oldest, because it is
  // not a rotated log file.
  for (auto [path, when] : {std::pair{old, localTime(2026, 3, 1, 12, 0, 0)},
                            std::pair{recent, localTime(2026, 3, 14, 12, 0, 0)},
                            std::pair{other, localTime(2026, 1, 1, 12, 0, 0)}}) {
    utimbuf t{when, when};
    ::utime(path.c_str(), &t);
  }
  ASSERT_TRUE(InitWithOptions(dir.path(), 7, o).ok());
  Infof("before midnight");
  // Moving the clock past midnight before the next record makes that record rotate the 15 March
  // log away first.
  now = localTime(2026, 3, 16, 0, 0, 1);
  Infof("after midnight");
  Flush();
  EXPECT_NE(testing::readAll(dir.file("monitor.2026-03-15.001.log")).find("before midnight"),
            std::string::npos);
  EXPECT_NE(testing::readAll(dir.file("monitor.log")).find("after midnight"), std::string::npos);
  EXPECT_FALSE(base::pathExists(old));
  EXPECT_TRUE(base::pathExists(recent));
  EXPECT_TRUE(base::pathExists(other));
}

// What an earlier state or another user may have left where the log goes: the
// daemon refuses it and whatever a link or second name points at stays untouched.
TEST_F(LoggingTest, RefusesPlantedLogFilesAndDirectoriesOthersCanChange) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    const char* what;
    std::function<void(const std::string& logDir, const std::string& target)> plant;
    const char* error;
  } cases[] = {
      {"a link to a root file as monitor.log",
       [](const std::string& d, const std::string& t) {
         // The expected error is the system's message for ELOOP.
         std::filesystem::create_symlink(t, d + "/monitor.log");
       },
       "Too many levels of symbolic links"},
      {"a second name of a root file as monitor.log",
       [](const std::string& d, const std::string& t) {
         std::filesystem::create_hard_link(t, d + "/monitor.log");
       },
       "has other hard links"},
      {"a named pipe as monitor.log",
       [](const std::string& d, const std::string&) {
         // ENXIO's message is expected, so opening the FIFO fails at once instead of blocking
         // until a reader appears.
         ASSERT_EQ(::mkfifo((d + "/monitor.log").c_str(), 0666), 0);
       },
       "No such device or address"},
      {"a sticky world-writable log directory where nobody planted a link",
       [](const std::string& d, const std::string& t) {
         // The sticky bit does not help: the directory's mode is refused before the planted link
         // is ever looked at, and the mode is shown in four octal digits.
         ASSERT_EQ(::chmod(d.c_str(), 01777), 0);
         ASSERT_EQ(testing::runAsNobody({"ln", "-s", t, d + "/monitor.log"}), 0);
       },
       "is writable by group or others (mode 1777)"},
      {"a group-writable log directory",
       [](const std::string& d, const std::string&) { ASSERT_EQ(::chmod(d.c_str(), 0770), 0); },
       "is writable by group or others (mode 0770)"},
      {"a log directory nobody owns",
       [](const std::string& d, const std::string&) {
         // The error names the owner's uid and the required uid 0.
         ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
       },
       "is owned by uid 65534, not 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir root;
    ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);  // nobody may reach the log dir
    std::string target = root.write("secret", "root only\n");
    // The target is readable by root alone; any write or chmod reaching it through the planted
    // name would show in the checks below.
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    std::string logDir = root.file("log");
    ASSERT_TRUE(base::mkdirAll(logDir).ok());
    c.plant(logDir, target);
    Status err = Init(logDir, 7);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.error().find(c.error), std::string::npos) << err.error();
    // Logging after a refused Init must still not write through the planted name.
    Infof("a record that must not reach the target");
    EXPECT_EQ(testing::readAll(target), "root only\n");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // Checking the mode as well catches a chmod that followed the link or hard link to the target.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(LoggingTest, AnEarlierWorldReadableLogBecomesGroupReadable) {
  std::string log = dir.write("monitor.log", "earlier\n");
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  // A zero umask means the 0640 result comes from the logger itself and not from the process
  // umask. The old mask is restored right after.
  mode_t old = ::umask(0);
  Status err = Init(dir.path(), 7);
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.error();
  Infof("later");
  Flush();
  EXPECT_EQ(mode("monitor.log"), 0640);
  std::string text = testing::readAll(log);
  // rfind at position 0 checks that the file still starts with the earlier content, so it was
  // appended to and not truncated.
  EXPECT_EQ(text.rfind("earlier\n", 0), 0u) << text;
  EXPECT_NE(text.find("  [I]  later\n"), std::string::npos) << text;
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // With the directory open to everyone, only the file's 0640 mode keeps nobody from reading it.
  EXPECT_NE(testing::runAsNobody({"cat", log}), 0);
}

// Values from processes, files and peers reach records through every kind of call;
// each record stays one line in the file and on stdout, with the offending
// characters written visibly and only once.
TEST_F(LoggingTest, OutsideValuesCannotForgeRecordsOrReachTheTerminal) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"evil\n2026/01/01 00:00:00.000  [E]  forged", "evil\\n2026/01/01 00:00:00.000  [E]  forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {"nel\xc2\x85sep\xe2\x80\xa8", "nel\\u0085sep\\u2028"},
      {"bad\xff", "bad\\xff"},
      {"already \\n escaped", "already \\n escaped"},
  };
  ASSERT_TRUE(Init(dir.path(), 7).ok());
  Capture cap;
  ::testing::internal::CaptureStdout();
  for (const auto& c : cases) {
    Infof("threat file %s", c.value);
    ProcWarnf(9, c.value, "cmdline %q", c.value);
  }
  std::string out = ::testing::internal::GetCapturedStdout();
  Flush();
  std::string text = testing::readAll(dir.file("monitor.log"));
  // Two records per case, each with exactly one newline, in the file and on stdout alike.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 * std::size(cases)) << text;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 * std::size(cases)) << out;
  // The only escape sequences on stdout are the level colours.
  std::string uncoloured = std::regex_replace(out, std::regex("\x1b\\[(3[123])?0?m"), "");
  EXPECT_EQ(uncoloured.find('\x1b'), std::string::npos) << uncoloured;
  for (const auto& c : cases) {
    EXPECT_TRUE(cap.has("[I] threat file " + c.shown)) << c.shown;
    EXPECT_NE(text.find("  [I]  threat file " + c.shown + "\n"), std::string::npos) << c.shown;
  }
  EXPECT_TRUE(cap.has("[W] pid=9 service=a\\rb\\tc cmdline \"a\\rb\\tc\""));
}

}  // namespace
}  // namespace vesk::logging
