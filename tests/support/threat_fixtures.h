#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::testing {

// A fresh directory directly under /tmp (whatever $TMPDIR says), removed with its
// content on destruction. For code that treats /tmp/ paths specially.
class TmpTree {
 public:
  explicit TmpTree(const std::string& prefix = "vesk-tree-");
  ~TmpTree();
  TmpTree(const TmpTree&) = delete;
  TmpTree& operator=(const TmpTree&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes rel (parents created) with the content and mode; returns the full path.
  std::string write(const std::string& rel, const std::string& content, int mode = 0644) const;
  std::string mkdir(const std::string& rel) const;
  std::string symlink(const std::string& rel, const std::string& target) const;
  std::string mkfifo(const std::string& rel) const;

 private:
  std::string path_;
};

// One process of a fabricated /proc tree.
struct FakeProcess {
  int64_t pid = 0;
  std::string comm;               // written with a trailing newline; empty = no file
  std::vector<std::string> argv;  // NUL-separated in cmdline; empty = no file
  std::string exe;                // link target; empty = no link (unreadable)
  std::string cwd;                // link target; empty = no link
  std::vector<std::string> fds;   // link targets, e.g. "socket:[1234]"
};

// Writes FakeProcess entries and net/tcp{,6} tables under root.
class FakeProcRoot {
 public:
  explicit FakeProcRoot(std::string root);
  const std::string& path() const { return root_; }
  void add(const FakeProcess& p) const;
  void setNet(const std::string& tcp, const std::string& tcp6) const;

 private:
  std::string root_;
};

// One /proc/net/tcp line: local and remote "hexaddr:hexport", state, inode.
std::string tcpLine(int slot, const std::string& local, const std::string& remote,
                    const std::string& state, const std::string& inode);
// The header line of the tcp tables.
std::string tcpHeader();

}  // namespace vesk::testing
