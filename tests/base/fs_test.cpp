/*
 * Tests the file writers and directory helpers in base/fs.h. Each writer must set the requested
 * mode whatever the umask. Each must refuse a planted symbolic link, hard link or pipe;
 * atomicReplace instead swaps the name without touching the file behind it. checkOutputDir must
 * reject directories another user could change, and tightenDir must only narrow modes of
 * directories it owns. Files written privately must stay unreadable to the nobody user.
 */
#include "base/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/as_nobody.h"
#include "support/temp_dir.h"

namespace vesk::base {
namespace {

using testing::readAll;
using testing::TempDir;

// lstat does not follow links, so this returns the mode bits of the name itself. On failure it
// returns 07777, so a missing file compares unequal to the modes these tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Every writer, with the mode it was asked for.
struct Writer {
  const char* name;
  std::function<Status(const std::string& path, const std::string& data, mode_t mode)> write;
  bool renames = false;  // replaces the name itself rather than writing through it
};

// The renames flag matters in the planted-link test: atomicReplace succeeds there by replacing the
// name, while the other writers must fail.
const Writer kWriters[] = {
    {"writeFileWhole", [](auto& p, auto& d, mode_t m) { return writeFileWhole(p, d, m); }},
    {"writeNewFile", [](auto& p, auto& d, mode_t m) { return writeNewFile(p, d, m); }},
    {"atomicReplace", [](auto& p, auto& d, mode_t m) { return atomicReplace(p, d, m); }, true},
    {"openForWrite",
     [](auto& p, auto& d, mode_t m) -> Status {
       auto fd = openForWrite(p, m);
       if (!fd) return fd.status();
       return ::write(fd->get(), d.data(), d.size()) == static_cast<ssize_t>(d.size())
                  ? Status::Ok()
                  : Status::Fail("short write");
     }},
};

TEST(FsModes, SetOnTheDescriptorWhateverTheUmask) {
  // Masks of 0, 022 and 077 show that the mode comes from the call and not from the process umask.
  // The old umask is restored at the end of each round.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir dir;
    mode_t old = ::umask(mask);
    for (const auto& w : kWriters) {
      for (mode_t want : {kPrivateFile, kGroupFile, kPublicFile}) {
        std::string path = dir.file(std::string(w.name) + "-" + std::to_string(want));
        Status err = w.write(path, "data", want);
        ASSERT_TRUE(err.ok()) << w.name << ": " << err.error();
        EXPECT_EQ(modeOf(path), want) << w.name << " umask " << mask;
        EXPECT_EQ(readAll(path), "data") << w.name;
      }
    }
    // An earlier file keeps no looser mode than asked for.
    std::string earlier = dir.write("earlier", "old content, longer");
    // chmod 0666 makes the existing file looser than the private default, so the next check shows
    // writeFileWhole narrows it. The longer old content shows the file is truncated.
    ASSERT_EQ(::chmod(earlier.c_str(), 0666), 0);
    ASSERT_TRUE(writeFileWhole(earlier, "new").ok());
    EXPECT_EQ(modeOf(earlier), kPrivateFile);
    EXPECT_EQ(readAll(earlier), "new");

    // mkdirAll gives every directory it creates the requested mode, but leaves existing ones
    // alone, as the kPublicDir call below shows.
    ASSERT_TRUE(mkdirAll(dir.file("a/b/c"), kPrivateDir).ok());
    for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(dir.file(d)), kPrivateDir) << d;
    ASSERT_TRUE(mkdirAll(dir.file("a/b/c/d"), kPublicDir).ok());
    EXPECT_EQ(modeOf(dir.file("a/b/c/d")), kPublicDir);
    EXPECT_EQ(modeOf(dir.file("a/b/c")), kPrivateDir);  // existing ones keep theirs
    ::umask(old);
  }
}

// What a user might leave at the path a root daemon writes: the write is refused
// and the file behind it keeps its bytes and mode.
TEST(FsWrites, RefusePlantedLinksAndSecondNames) {
  struct Plant {
    const char* what;
    // Each plant leaves a symbolic link, a second hard link to the target, or a FIFO at the output
    // name. A writer opening the FIFO must fail rather than wait for a reader.
    std::function<void(const std::string& at, const std::string& target)> make;
  } plants[] = {
      {"symbolic link",
       [](auto& at, auto& target) { std::filesystem::create_symlink(target, at); }},
      {"hard link", [](auto& at, auto& target) { std::filesystem::create_hard_link(target, at); }},
      {"named pipe (never blocks)",
       [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }},
  };
  for (const auto& w : kWriters) {
    for (const auto& p : plants) {
      SCOPED_TRACE(std::string(w.name) + " over a " + p.what);
      TempDir dir;
      std::string target = dir.write("shadow", "root:secret\n");
      ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
      std::string at = dir.file("out");
      p.make(at, target);
      Status err = w.write(at, "written", kPrivateFile);
      // atomicReplace puts a fresh file at the name, so the plant is gone and the new file has the
      // private mode.
      if (w.renames) {
        ASSERT_TRUE(err.ok()) << err.error();
        EXPECT_EQ(readAll(at), "written");
        EXPECT_EQ(modeOf(at), kPrivateFile);
      } else {
        EXPECT_FALSE(err.ok());
      }
      EXPECT_EQ(readAll(target), "root:secret\n");
      EXPECT_EQ(modeOf(target), 0640u);
    }
  }
}

TEST(FsWrites, AtomicReplaceRemovesAPlantedTemporaryAndKeepsTheRecordOnFailure) {
  TempDir dir;
  std::string target = dir.write("victim", "keep");
  std::string path = dir.file("meta.jsonl");
  // A symbolic link planted at path + ".tmp" is removed, not written through, so the victim keeps
  // its bytes.
  std::filesystem::create_symlink(target, path + ".tmp");
  ASSERT_TRUE(atomicReplace(path, "one\n").ok());
  EXPECT_EQ(readAll(path), "one\n");
  EXPECT_EQ(readAll(target), "keep");
  EXPECT_FALSE(pathExists(path + ".tmp"));

  std::filesystem::create_directory(path + ".tmp");  // cannot be removed: the write fails
  EXPECT_FALSE(atomicReplace(path, "two\n").ok());
  EXPECT_EQ(readAll(path), "one\n");

  EXPECT_FALSE(writeNewFile(path, "x").ok());  // exists already
  EXPECT_EQ(readAll(path), "one\n");
}

TEST(FsOutputDirs, RefusedWhenAnotherUserCouldChangeThem) {
  struct Case {
    const char* what;
    // Each case builds a directory and gives the substring checkOutputDir must report, or empty
    // for acceptance. A sticky world-writable parent is accepted but a non-sticky one is not, and
    // a symbolic link to a good directory is accepted.
    std::function<std::string(const TempDir&)> make;  // returns the directory checked
    const char* error;                                // "" = accepted
  } cases[] = {
      {"private", [](auto& t) { return t.path(); }, ""},
      {"0755 below a sticky 1777 one",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("sticky/out")).ok());
         ::chmod(t.file("sticky").c_str(), 01777);
         return t.file("sticky/out");
       },
       ""},
      {"a link to a good directory",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("real")).ok());
         std::filesystem::create_directory_symlink(t.file("real"), t.file("link"));
         return t.file("link");
       },
       ""},
      {"group-writable",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("g")).ok());
         ::chmod(t.file("g").c_str(), 0775);
         return t.file("g");
       },
       "is writable by group or others (mode 0775)"},
      {"world-writable and sticky itself",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("w")).ok());
         ::chmod(t.file("w").c_str(), 01777);
         return t.file("w");
       },
       "is writable by group or others (mode 1777)"},
      {"below a world-writable directory without the sticky bit",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("open/out")).ok());
         ::chmod(t.file("open").c_str(), 0777);
         return t.file("open/out");
       },
       "above it is writable by group or others (mode 0777)"},
      {"owned by another user",
       [](auto& t) {
         EXPECT_TRUE(mkdirAll(t.file("theirs")).ok());
         EXPECT_EQ(::chown(t.file("theirs").c_str(), ::geteuid() + 1, 0), 0);
         return t.file("theirs");
       },
       "is owned by uid"},
      {"a file", [](auto& t) { return t.write("file", "x"); }, "Not a directory"},
      {"missing", [](auto& t) { return t.file("missing"); }, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only root can chown to another uid, so that case is skipped for other users.
    if (std::string(c.what) == "owned by another user" && ::geteuid() != 0) continue;
    TempDir t;
    std::string dir = c.make(t);
    Status err = checkOutputDir(dir);
    // An empty string means the directory must be accepted. Otherwise the error need only contain
    // the text, since full messages also name the path.
    if (*c.error == '\0') {
      EXPECT_TRUE(err.ok()) << err.error();
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.error().find(c.error), std::string::npos) << err.error();
    }
  }
}

// tightenDir returns true only when it removed bits. A 0755 directory goes to 0700, while one that
// is already 0700 or narrower is left as is. A symbolic link is not followed, and, run as root, a
// directory owned by another uid keeps its mode.
TEST(FsOutputDirs, TightenTakesAwayBitsOnlyFromOwnDirectories) {
  TempDir t;
  ASSERT_TRUE(mkdirAll(t.file("old"), 0755).ok());
  ASSERT_TRUE(mkdirAll(t.file("private"), 0700).ok());
  ASSERT_TRUE(mkdirAll(t.file("narrow"), 0500).ok());
  EXPECT_TRUE(tightenDir(t.file("old"), kPrivateDir));
  EXPECT_EQ(modeOf(t.file("old")), 0700u);
  EXPECT_FALSE(tightenDir(t.file("private"), kPrivateDir));
  EXPECT_FALSE(tightenDir(t.file("narrow"), kPrivateDir));
  EXPECT_EQ(modeOf(t.file("narrow")), 0500u);  // never widened
  std::filesystem::create_directory_symlink(t.file("old"), t.file("link"));
  ASSERT_EQ(::chmod(t.file("old").c_str(), 0755), 0);
  EXPECT_FALSE(tightenDir(t.file("link"), kPrivateDir));  // a link is not followed
  EXPECT_EQ(modeOf(t.file("old")), 0755u);
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(t.file("old").c_str(), 65534, 65534), 0);
  EXPECT_FALSE(tightenDir(t.file("old"), kPrivateDir));
  EXPECT_EQ(modeOf(t.file("old")), 0755u);
}

TEST(FsModes, NobodyCannotReadWhatIsWrittenPrivately) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  TempDir t;
  // The temp root is opened to 0755 so nobody can reach the files inside. A refusal then comes
  // only from each file's or the incident directory's own mode.
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(t.file("incident"), kPrivateDir).ok());
  std::string inPrivateDir = t.file("incident/proc-1.txt");
  ASSERT_TRUE(writeFileWhole(inPrivateDir, "stack").ok());
  std::string privateFile = t.file("meta.jsonl");
  ASSERT_TRUE(atomicReplace(privateFile, "{}").ok());
  std::string groupFile = t.file("monitor.log");
  ASSERT_TRUE(writeFileWhole(groupFile, "log", kGroupFile).ok());
  std::string publicFile = t.file("series.csv");
  ASSERT_TRUE(writeFileWhole(publicFile, "csv", kPublicFile).ok());

  EXPECT_NE(testing::runAsNobody({"cat", inPrivateDir}), 0);
  // Listing the private directory must fail too, so the names of files inside it stay hidden.
  EXPECT_NE(testing::runAsNobody({"ls", t.file("incident")}), 0);
  EXPECT_NE(testing::runAsNobody({"cat", privateFile}), 0);
  EXPECT_NE(testing::runAsNobody({"cat", groupFile}), 0);
  EXPECT_EQ(testing::runAsNobody({"cat", publicFile}), 0);  // the check itself works
}

}  // namespace
}  // namespace vesk::base
