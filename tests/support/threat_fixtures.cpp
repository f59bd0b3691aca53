/*
 * Builds filesystem fixtures for tests. TmpTree makes a directory directly under /tmp and places
 * files with chosen modes, directories, symlinks and FIFOs in it. FakeProcRoot lays out a
 * /proc-like tree of per-pid directories plus net/tcp tables, whose lines tcpHeader and tcpLine
 * format. TmpTree's helpers create missing parent directories first and return the full path they
 * made.
 */
#include "support/threat_fixtures.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace vesk::testing {

namespace fs = std::filesystem;

TmpTree::TmpTree(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TmpTree::~TmpTree() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TmpTree::write(const std::string& rel, const std::string& content, int mode) const {
  std::string p = file(rel);
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string TmpTree::mkdir(const std::string& rel) const {
  std::string p = file(rel);
  fs::create_directories(p);
  return p;
}

std::string TmpTree::symlink(const std::string& rel, const std::string& target) const {
  std::string p = file(rel);
  fs::create_directories(fs::path(p).parent_path());
  // The target is not required to exist, so dangling links can be made; create_symlink throws when
  // rel already exists.
  fs::create_symlink(target, p);
  return p;
}

std::string TmpTree::mkfifo(const std::string& rel) const {
  std::string p = file(rel);
  fs::create_directories(fs::path(p).parent_path());
  if (::mkfifo(p.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
  return p;
}

FakeProcRoot::FakeProcRoot(std::string root) : root_(std::move(root)) {
  fs::create_directories(root_ + "/net");
}

void FakeProcRoot::add(const FakeProcess& p) const {
  std::string dir = root_ + "/" + std::to_string(p.pid);
  fs::create_directories(dir + "/fd");
  // The trailing newline follows the shape of the kernel's comm file.
  if (!p.comm.empty()) std::ofstream(dir + "/comm") << p.comm << "\n";
  if (!p.argv.empty()) {
    std::ofstream out(dir + "/cmdline", std::ios::binary);
    // Every argument, the last included, ends with a NUL: {"a","b"} gives "a\0b\0".
    for (const auto& a : p.argv) out << a << '\0';
  }
  if (!p.exe.empty()) fs::create_symlink(p.exe, dir + "/exe");
  if (!p.cwd.empty()) fs::create_symlink(p.cwd, dir + "/cwd");
  for (size_t i = 0; i < p.fds.size(); ++i) {
    // Numbering starts at 3, so fds[0] becomes fd/3 and fds[1] becomes fd/4.
    fs::create_symlink(p.fds[i], dir + "/fd/" + std::to_string(i + 3));
  }
}

void FakeProcRoot::setNet(const std::string& tcp, const std::string& tcp6) const {
  // trunc makes each call replace both tables completely rather than append.
  std::ofstream(root_ + "/net/tcp", std::ios::trunc) << tcp;
  std::ofstream(root_ + "/net/tcp6", std::ios::trunc) << tcp6;
}

std::string tcpHeader() {
  return "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
         "timeout inode\n";
}

std::string tcpLine(int slot, const std::string& local, const std::string& remote,
                    const std::string& state, const std::string& inode) {
  char buf[512];
  // Only slot, addresses, state and inode vary; the other columns are constant. Slot is printed
  // two wide, so slot 0 gives "   0:". Output longer than the buffer is cut off by snprintf.
  std::snprintf(buf, sizeof buf,
                "  %2d: %s %s %s 00000000:00000000 00:00000000 00000000     0        0 %s 1 "
                "0000000000000000 20 4 30 10 -1\n",
                slot, local.c_str(), remote.c_str(), state.c_str(), inode.c_str());
  return buf;
}

}  // namespace vesk::testing
