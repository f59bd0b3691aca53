#pragma once

#include <string>

namespace vesk::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Writes name (relative, parents created) with the given content.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The content of a file, "" when it cannot be read.
std::string readAll(const std::string& path);

}  // namespace vesk::testing
