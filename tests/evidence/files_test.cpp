#include "evidence/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

TEST(EvidenceFiles, WritesFilesWithMode0644AndNeverCreatesDirectories) {
  testing::TempDir dir;
  EXPECT_FALSE(writeFile(dir.path(), "a.txt", "hello"));
  EXPECT_EQ(testing::readAll(dir.file("a.txt")), "hello");
  struct stat st {};
  stat(dir.file("a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644);
  EXPECT_FALSE(writeBytes(dir.path(), "a.txt", std::string("\0\1", 2)));
  EXPECT_EQ(testing::readAll(dir.file("a.txt")), std::string("\0\1", 2));
  EXPECT_TRUE(writeFile(dir.file("missing"), "b.txt", "x"));
  EXPECT_FALSE(fileExists(dir.file("missing")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_TRUE(fileExists(dir.file("a.txt")));
  EXPECT_EQ(itoa(-12), "-12");
}

}  // namespace
}  // namespace vesk::evidence
