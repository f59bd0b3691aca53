/*
 * Checks the evidence file helpers. writeFile and writeBytes create or overwrite a file with mode
 * 0600 inside an existing directory, and fail without creating a missing one. fileExists is false
 * for directories and for missing paths, and itoa keeps the minus sign.
 */
#include "evidence/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

TEST(EvidenceFiles, WritesPrivateFilesAndNeverCreatesDirectories) {
  testing::TempDir dir;
  EXPECT_TRUE(writeFile(dir.path(), "a.txt", "hello").ok());
  EXPECT_EQ(testing::readAll(dir.file("a.txt")), "hello");
  struct stat st {};
  stat(dir.file("a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_TRUE(writeBytes(dir.path(), "a.txt", std::string("\0\1", 2)).ok());
  EXPECT_EQ(testing::readAll(dir.file("a.txt")), std::string("\0\1", 2));
  EXPECT_FALSE(writeFile(dir.file("missing"), "b.txt", "x").ok());
  EXPECT_FALSE(fileExists(dir.file("missing")));
  EXPECT_FALSE(fileExists(dir.path()));
  EXPECT_TRUE(fileExists(dir.file("a.txt")));
  EXPECT_EQ(itoa(-12), "-12");
}

}  // namespace
}  // namespace vesk::evidence
