/*
 * Tests copyTree, copyFile and the local path of Aggregator::aggregatePush. treeOf turns a
 * directory into a map from relative path to content, so whole trees compare in one step. A copy
 * must mirror the source, drop what an earlier copy held, keep new files and directories private,
 * and stop at the first symbolic link without following it. Failures must name the step and path;
 * the fixture pushes an incident with a fixed clock and no sleep, and returns the logged lines.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "base/timefmt.h"
#include "central/push.h"
#include "logging/capture.h"
#include "support/proc_fixtures.h"
#include "support/sshd_fixture.h"
#include "support/temp_dir.h"

namespace vesk::central {
namespace {

namespace fs = std::filesystem;
using testing::readAll;

// A fixed clock value for every push, so the date directory name is known in advance.
constexpr std::time_t kCopyTime = 1709633700;

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An error ends the walk early; the shorter map then makes the comparison fail.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    // Directories map to a marker, so empty ones such as no-files still count as entries.
    out[rel] = it->is_directory() ? "<dir>" : readAll(it->path().string());
  }
  return out;
}

TEST(CopyTree, CopiesEverythingAndReplacesAnEarlierCopy) {
  testing::TempDir tmp;
  tmp.write("src/meta.jsonl", "{}\n");
  tmp.write("src/threads/12.txt", "stack\n");
  tmp.write("src/empty", "");
  fs::create_directories(tmp.file("src/no-files"));
  // An earlier copy with a file and a directory the source no longer has.
  tmp.write("dst/old.txt", "stale");
  tmp.write("dst/gone/x", "stale");
  tmp.write("dst/meta.jsonl", "old content that is longer than the new one");

  ASSERT_TRUE(copyTree(tmp.file("src"), tmp.file("dst")).ok());
  EXPECT_EQ(treeOf(tmp.file("dst")), treeOf(tmp.file("src")));
  // The five entries are meta.jsonl, empty, no-files, threads and threads/12.txt. So old.txt and
  // gone were removed.
  EXPECT_EQ(treeOf(tmp.file("dst")).size(), 5u);
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("dst/threads").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(CopyTree, StopsAtTheFirstErrorAndKeepsThePartialCopy) {
  testing::TempDir tmp;
  tmp.write("src/a.txt", "a");
  fs::create_directories(tmp.file("elsewhere"));
  fs::create_directory_symlink(tmp.file("elsewhere"), tmp.file("src/b-link"));
  tmp.write("src/c.txt", "c");

  // The test expects a.txt copied and c.txt not, so the copy goes in name order and stops at
  // b-link.
  Status err = copyTree(tmp.file("src"), tmp.file("dst"));
  ASSERT_FALSE(err.ok());
  // A link is not followed, to a directory or anywhere else.
  EXPECT_EQ(err.error(), "open " + tmp.file("src/b-link") + ": Too many levels of symbolic links");
  EXPECT_EQ(readAll(tmp.file("dst/a.txt")), "a");
  EXPECT_FALSE(fs::exists(tmp.file("dst/c.txt")));

  err = copyTree(tmp.file("vanished"), tmp.file("dst"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), "stat " + tmp.file("vanished") + ": No such file or directory");
}

TEST(CopyFile, CreatesParentsAndKeepsTheCopyPrivateWhateverTheUmask) {
  testing::TempDir tmp;
  std::string src = tmp.write("in.bin", std::string("a\0b\xff", 4));
  // Under umask 0 a file could keep loose default bits. The expected 0600 file and 0700 directory
  // show copyFile sets the modes itself.
  mode_t old = ::umask(0);
  Status err = copyFile(src, tmp.file("deep/er/out.bin"));
  ::umask(old);
  ASSERT_TRUE(err.ok()) << err.error();
  EXPECT_EQ(readAll(tmp.file("deep/er/out.bin")), std::string("a\0b\xff", 4));
  struct stat st {};
  ASSERT_EQ(::stat(tmp.file("deep/er/out.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(tmp.file("deep/er").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted at the destination is not written through.
  std::string victim = tmp.write("victim", "keep");
  fs::create_symlink(victim, tmp.file("planted"));
  EXPECT_FALSE(copyFile(src, tmp.file("planted")).ok());
  EXPECT_EQ(readAll(victim), "keep");

  struct Case {
    std::string source, destination, error;
  } cases[] = {
      {tmp.file("missing"), tmp.file("out"),
       "open " + tmp.file("missing") + ": No such file or directory"},
      {src, tmp.file("in.bin/out"), "mkdir " + tmp.file("in.bin") + ": Not a directory"},
  };
  // Errors name the failing step and path: open for a missing source, and mkdir for a parent that
  // is a file.
  for (const auto& c : cases) {
    Status st = copyFile(c.source, c.destination);
    ASSERT_FALSE(st.ok()) << c.error;
    EXPECT_EQ(st.error(), c.error);
  }
}

class LocalAggregate : public ::testing::Test {
 protected:
  // Builds one incident with a nested file and a central path inside the temp dir. Each test then
  // sets CentralHost, and some also set Enabled.
  void SetUp() override {
    incident_ = tmp_.file("incidents/20240305-101500-mem");
    tmp_.write("incidents/20240305-101500-mem/meta.jsonl", "{}\n");
    tmp_.write("incidents/20240305-101500-mem/gdb/1.txt", "bt\n");
    settings_.Enabled = true;
    settings_.CentralUser = "monitor";
    settings_.CentralPath = tmp_.file("agg");
    settings_.Retry = 3;
  }
  // Runs one push as host web7 with the fixed clock and a sleep that does nothing, and returns the
  // lines logged during it.
  std::vector<std::string> push(const std::string& dir) {
    PushOptions o;
    o.clock = [] { return kCopyTime; };
    o.sleep = [](std::chrono::seconds) {};
    logging::Capture log;
    Aggregator(settings_, "web7", o).aggregatePush(dir);
    return log.lines();
  }
  std::string dateDir() const { return tmp_.file("agg/web7/" + base::dateText(kCopyTime)); }

  testing::TempDir tmp_;
  std::string incident_;
  config::Aggregate settings_;
};

TEST_F(LocalAggregate, CopiesUnderHostAndDateWithoutSsh) {
  testing::TempDir noTools;
  testing::PathOverride path(noTools.path());  // ssh or rsync would fail loudly
  // Each of these names takes the local copy. The trailing slash on the incident must not change
  // the target's name.
  for (std::string host : {"web7", "localhost", "127.0.0.1"}) {
    settings_.CentralHost = host;
    std::string target = dateDir() + "/20240305-101500-mem";
    EXPECT_EQ(push(incident_ + "/"), std::vector<std::string>{"[I] aggregated locally: " + target})
        << host;
    EXPECT_EQ(treeOf(target), treeOf(incident_)) << host;
  }
}

TEST_F(LocalAggregate, DisabledOrWithoutHostDoesNothing) {
  struct Case {
    bool enabled;
    std::string host;
  } cases[] = {{false, "localhost"}, {true, ""}};
  for (const auto& c : cases) {
    settings_.Enabled = c.enabled;
    settings_.CentralHost = c.host;
    EXPECT_TRUE(push(incident_).empty());
  }
  EXPECT_FALSE(fs::exists(tmp_.file("agg")));
}

TEST_F(LocalAggregate, FailuresAreWarnings) {
  settings_.CentralHost = "localhost";
  // A sibling incident already under the date directory must survive the failing pushes below.
  tmp_.write("agg/web7/" + base::dateText(kCopyTime) + "/other-incident/meta.jsonl", "{}");
  std::string missing = tmp_.file("incidents/20240305-000000-cpu");
  EXPECT_EQ(push(missing), std::vector<std::string>{"[W] local aggregate failed: stat " + missing +
                                                    ": No such file or directory"});
  // A directory without a name of its own must not replace the whole date directory.
  EXPECT_EQ(push("/"), std::vector<std::string>{
                           "[W] local aggregate failed: invalid incident directory \"/\""});
  EXPECT_EQ(readAll(dateDir() + "/other-incident/meta.jsonl"), "{}");

  // A central tree others may write into: where a user could plant links, root
  // copies nothing.
  ASSERT_EQ(::chmod(tmp_.file("agg").c_str(), 01777), 0);
  // With the central root at mode 1777, the check fails before any copy. The only line is a
  // warning naming the root and its mode.
  std::vector<std::string> lines = push(incident_);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[W] local aggregate failed: " + tmp_.file("agg") +
                          " is writable by group or others (mode 1777)");
  EXPECT_FALSE(fs::exists(dateDir() + "/20240305-101500-mem"));
}

}  // namespace
}  // namespace vesk::central
