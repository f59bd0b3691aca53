/*
 * Tests the two retention sweeps on trees whose modification times are set relative to one fixed
 * now. Cleanup removes entries of an incident directory by age and returns their names;
 * CleanupAggregated looks one level deeper, at the date directories inside each host directory,
 * and returns a count. age() back-dates an entry without following links, so a symlink and its
 * target are aged independently. The last test forks a child into a private mount namespace to
 * make one removal fail, and reads the child's result through a pipe.
 */
#include "central/retention.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "base/strings.h"
#include "support/temp_dir.h"

namespace vesk::central {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Seconds per day, used to express ages as whole days.
constexpr int64_t kDay = 86400;
// Whole seconds, so that an age of exactly seven days can be set.
const TimePoint kNow = TimePoint(seconds(1709633700));

// Sets the modification time of path (a link itself, not its target) to kNow - age.
void age(const std::string& path, int64_t ageSec) {
  timespec ts[2];
  // Access and modification times are both set; the base must equal kNow's seconds, so an age of 7
  // * kDay is exactly seven days before kNow.
  ts[0].tv_sec = ts[1].tv_sec = 1709633700 - ageSec;
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  // A fatal assertion here only returns from age(), not from the calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted because directory_iterator yields entries in no defined order.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Cleanup, RemovesIncidentDirectoriesByTheirAgeNotTheirName) {
  testing::TempDir tmp;
  std::string inc = tmp.file("incidents");
  // Names carry dates opposite to their ages, so any selection by name would pick the wrong one.
  tmp.write("incidents/20991231-235959-process_cpu/meta.jsonl", "{}");  // newest name, old
  tmp.write("incidents/20000101-000000-system_mem/meta.jsonl", "{}");   // oldest name, recent
  fs::create_directories(inc + "/exactly-seven-days");
  fs::create_directories(inc + "/seven-days-and-a-second");
  tmp.write("incidents/notes.txt", "");
  tmp.write("outside/keep.txt", "");
  fs::create_directory_symlink(tmp.file("outside"), inc + "/link-to-old-dir");

  // Ages around the boundary: 7 * kDay is kept and 7 * kDay + 1 removed, so only entries strictly
  // older than seven days go; 8 days removed, 6 days kept.
  age(inc + "/20991231-235959-process_cpu", 8 * kDay);
  age(inc + "/20000101-000000-system_mem", 6 * kDay);
  age(inc + "/exactly-seven-days", 7 * kDay);
  age(inc + "/seven-days-and-a-second", 7 * kDay + 1);
  // A plain file and a directory symlink, both 30 days old, are kept: only real directories are
  // removed.
  age(inc + "/notes.txt", 30 * kDay);
  age(tmp.file("outside"), 30 * kDay);
  age(inc + "/link-to-old-dir", 30 * kDay);

  EXPECT_EQ(Cleanup(inc, 7, kNow),
            (std::vector<std::string>{"20991231-235959-process_cpu", "seven-days-and-a-second"}));
  EXPECT_EQ(entries(inc),
            (std::vector<std::string>{"20000101-000000-system_mem", "exactly-seven-days",
                                      "link-to-old-dir", "notes.txt"}));
  // The symlink's target and its content survive, so removal never followed the link.
  EXPECT_TRUE(fs::exists(tmp.file("outside/keep.txt")));

  // A missing directory or a file given as the root yields an empty result rather than an error.
  EXPECT_TRUE(Cleanup(tmp.file("missing"), 7, kNow).empty());
  EXPECT_TRUE(Cleanup(inc + "/notes.txt", 7, kNow).empty());
}

// web1/2024-02-01 (33 days, with content) and both web2 dates (64 and 63 days) are old
// directories, giving 3; the 1-day date, the 60-day stray file and the root file stay. Host
// directories are 90 days old yet remain, because only the level below them is swept.
TEST(CleanupAggregated, RemovesOnlyOldDateDirectories) {
  testing::TempDir tmp;
  std::string root = tmp.file("agg");
  tmp.write("agg/web1/2024-02-01/20240201-101500-mem/meta.jsonl", "{}");
  fs::create_directories(root + "/web1/2024-03-04");
  tmp.write("agg/web1/stray-file", "");
  fs::create_directories(root + "/web2/2024-01-01");
  fs::create_directories(root + "/web2/2024-01-02");
  fs::create_directories(root + "/web3");
  tmp.write("agg/file-in-root", "");

  age(root + "/web1/2024-02-01", 33 * kDay);
  age(root + "/web1/2024-03-04", 1 * kDay);
  age(root + "/web1/stray-file", 60 * kDay);
  age(root + "/web2/2024-01-01", 64 * kDay);
  age(root + "/web2/2024-01-02", 63 * kDay);
  for (auto host : {"web1", "web2", "web3"}) age(root + "/" + host, 90 * kDay);

  EXPECT_EQ(CleanupAggregated(root, 7, kNow), 3);
  EXPECT_EQ(entries(root), (std::vector<std::string>{"file-in-root", "web1", "web2", "web3"}));
  EXPECT_EQ(entries(root + "/web1"), (std::vector<std::string>{"2024-03-04", "stray-file"}));
  // web2 loses both date directories but the host directory itself stays, empty.
  EXPECT_TRUE(entries(root + "/web2").empty());

  // A missing root counts zero removals.
  EXPECT_EQ(CleanupAggregated(tmp.file("missing"), 7, kNow), 0);
}

// A directory whose removal fails is neither reported nor counted as removed.
TEST(Cleanup, ADirectoryThatStaysIsNotReportedRemoved) {
  testing::TempDir tmp;
  std::string inc = tmp.file("incidents");
  fs::create_directories(inc + "/busy/mnt");
  fs::create_directories(inc + "/old");
  age(inc + "/busy", 8 * kDay);
  age(inc + "/old", 8 * kDay);

  // A mount point inside "busy" cannot be removed. The mount lives in a private
  // mount namespace of a child process, so nobody else sees it.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Forking confines the namespace change and the mount to the child, so the parent's view of the
  // tree is never changed.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Mounts are made private recursively first, so the tmpfs does not propagate to other
    // namespaces; exit code 77 marks any setup failure and leads to a skip instead of a failure.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("vesk-test", (inc + "/busy/mnt").c_str(), "tmpfs", 0, "size=64k") != 0) {
      ::_exit(77);
    }
    // Inside the namespace busy/mnt is a mount point, so removing busy fails while old is removed;
    // the returned names travel to the parent comma-joined, and a short write exits with 1.
    std::string names = base::join(Cleanup(inc, 7, kNow), ",");
    ssize_t n = ::write(fds[1], names.data(), names.size());
    ::_exit(n == static_cast<ssize_t>(names.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  // Reading until end of file works only because the parent closed its write end; otherwise read
  // would wait forever after the child exits.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace (needs CAP_SYS_ADMIN)";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Only "old" is reported, though both directories were eight days old.
  EXPECT_EQ(got, "old");
  EXPECT_TRUE(fs::exists(inc + "/busy"));
  EXPECT_FALSE(fs::exists(inc + "/old"));
}

}  // namespace
}  // namespace vesk::central
