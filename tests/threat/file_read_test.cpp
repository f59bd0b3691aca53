/*
 * Tests readSeenFile, which opens an entry by name relative to an open directory and checks what
 * it opened against a stat taken earlier, when the entry was listed. The status tells whether the
 * read was Ok, the entry Changed or went Missing, or it is NotRegular, and the output string holds
 * the content only on Ok.
 */
#include "threat/file_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>

#include "support/temp_dir.h"

namespace vesk::threat {
namespace {

// What a user may do to an entry between the walk listing it and the scanner
// opening it: only the very file listed is ever read.
TEST(ReadSeenFile, ReadsOnlyTheFileTheWalkSaw) {
  struct Case {
    const char* what;
    std::function<void(const testing::TempDir&, const std::string& entry)> change;
    ReadStatus want;
  } cases[] = {
      {"unchanged", [](auto&, auto&) {}, ReadStatus::Ok},
      {"replaced by another file",
       [](auto& d, auto& e) { std::rename(d.write("other", "x").c_str(), e.c_str()); },
       ReadStatus::Changed},
      {"replaced by a link to a root-only file",
       [](auto& d, auto& e) {
         std::filesystem::remove(e);
         std::filesystem::create_symlink(d.file("secret"), e);
       },
       ReadStatus::Changed},
      {"removed", [](auto&, auto& e) { std::filesystem::remove(e); }, ReadStatus::Missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir d;
    d.write("secret", "stratum+tcp://");
    std::string entry = d.write("entry", "plain text");
    // lstat records the entry itself, not a link target, as the identity the later read must
    // match.
    struct stat seen {};
    ASSERT_EQ(::lstat(entry.c_str(), &seen), 0);
    c.change(d, entry);
    int dirFd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    // out starts non-empty so the check below shows that a failed read empties it.
    std::string out = "stale";
    EXPECT_EQ(readSeenFile(dirFd, "entry", seen, 0, out), c.want);
    EXPECT_EQ(out, c.want == ReadStatus::Ok ? "plain text" : "");
    ::close(dirFd);
  }
}

// A stat that does not follow links sees the link and the fifo as they are; readSeenFile refuses
// both by their type alone and reads nothing.
TEST(ReadSeenFile, LinksAndSpecialFilesSeenAsSuchAreNeverOpened) {
  testing::TempDir d;
  d.write("secret", "stratum+tcp://");
  std::filesystem::create_symlink(d.file("secret"), d.file("link"));
  ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0666), 0);  // opening it would block
  int dirFd = ::open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  for (const char* name : {"link", "fifo"}) {
    struct stat seen {};
    ASSERT_EQ(::fstatat(dirFd, name, &seen, AT_SYMLINK_NOFOLLOW), 0);
    std::string out;
    EXPECT_EQ(readSeenFile(dirFd, name, seen, 0, out), ReadStatus::NotRegular) << name;
    EXPECT_EQ(out, "");
  }
  ::close(dirFd);
}

}  // namespace
}  // namespace vesk::threat
