/*
 * Wraps POSIX file and directory calls into Status and Result values whose error text names the
 * operation, the path and the system message. Every write follows the same path: open with
 * O_NOFOLLOW, then settle checks the open descriptor, then writeAll. The whole-file, new-file and
 * atomic writers differ only in open flags and in whether truncation follows the checks.
 * atomicReplace builds on writeNewFile and rename, while mkdirAll, checkOutputDir and tightenDir
 * inspect and adjust directory type, ownership and mode.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace vesk::base {

namespace {
// Gives texts such as "open /x/y: No such file or directory".
std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}
}  // namespace

namespace {

// write may accept fewer bytes than asked, so this loops. An interrupted call is retried, and any
// other failure stops with the earlier bytes already in the file.
Status writeAll(int fd, const std::string& path, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(sysError("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

// The checks every written file passes once open: a regular file with no other
// name (a hard link planted beside it would be written through), with mode.
Status settle(int fd, const std::string& path, mode_t mode) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status::Fail(sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Status::Fail("open " + path + ": not a regular file");
  if (st.st_nlink > 1) return Status::Fail("open " + path + ": has other hard links");
  // Only the permission bits are compared, and fchmod runs only when they differ, so a file found
  // at 0644 is brought to 0600.
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
    return Status::Fail(sysError("chmod", path, errno));
  return Status::Ok();
}

// O_NONBLOCK keeps the open from waiting on a FIFO, which settle then rejects as not regular.
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Status writeWith(const std::string& path, std::string_view data, mode_t mode, int flags,
                 bool truncate) {
  // The open mode applies only on creation and is reduced by the umask; settle then sets it
  // exactly.
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd.valid()) return Status::Fail(sysError("open", path, errno));
  if (Status err = settle(fd.get(), path, mode); !err.ok()) return err;
  if (truncate && ::ftruncate(fd.get(), 0) != 0)
    return Status::Fail(sysError("truncate", path, errno));
  if (Status err = writeAll(fd.get(), path, data); !err.ok()) return err;
  // release hands the descriptor over so UniqueFd does not close it again, and close's own failure
  // is reported.
  if (::close(fd.release()) != 0) return Status::Fail(sysError("close", path, errno));
  return Status::Ok();
}

}  // namespace

// Same open and checks as the whole-file writers, but the descriptor is returned. With append,
// O_APPEND puts each write at the end and the contents are kept.
Result<UniqueFd> openForWrite(const std::string& path, mode_t mode, bool append) {
  UniqueFd fd(::open(path.c_str(), kWriteFlags | (append ? O_APPEND : 0), mode));
  if (!fd.valid()) return Result<UniqueFd>::Fail(sysError("open", path, errno));
  if (Status err = settle(fd.get(), path, mode); !err.ok()) return Result<UniqueFd>::Fail(err);
  if (!append && ::ftruncate(fd.get(), 0) != 0)
    return Result<UniqueFd>::Fail(sysError("truncate", path, errno));
  return fd;
}

Status writeFileWhole(const std::string& path, std::string_view data, mode_t mode) {
  // Truncated only after the checks: O_TRUNC would cut a file it must not write.
  return writeWith(path, data, mode, kWriteFlags, true);
}

// O_CREAT with O_EXCL fails on any existing name, including a symbolic link, so nothing already
// there is written through.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode) {
  return writeWith(path, data, mode, kWriteFlags | O_EXCL, false);
}

Status atomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  // The temporary sits in the same directory as path, so rename stays within one filesystem.
  std::string tmp = path + ".tmp";
  struct stat st {};
  // A leftover of an interrupted write, or anything else by that name that is not a
  // directory (unlink removes a link, not its target).
  if (::lstat(tmp.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) ::unlink(tmp.c_str());
  if (Status err = writeNewFile(tmp, data, mode); !err.ok()) {
    // Clears what the failed write may have left, but only a regular file.
    if (::lstat(tmp.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(tmp.c_str());
    return err;
  }
  // rename swaps the name in one step, so readers of path see the old contents or the new, never a
  // partial file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::Fail(sysError("rename", tmp, e));
  }
  return Status::Ok();
}

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Fail("mkdir: empty path");
  std::string cur;
  size_t i = 0;
  // Tries each prefix ending before a '/', then the whole path: "a/b/c" tries "a", "a/b", "a/b/c".
  // A leading '/' gives an empty prefix, which is skipped.
  while (i <= path.size()) {
    size_t next = path.find('/', i);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    i = next + 1;
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), mode) != 0) {
      // EEXIST is accepted for an existing prefix of any type; the check after the loop catches a
      // final component that is not a directory.
      if (errno != EEXIST) return Status::Fail(sysError("mkdir", cur, errno));
      continue;
    }
    // The umask may have taken bits away: set the mode asked for on what was made.
    UniqueFd fd(::open(cur.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fchmod(fd.get(), mode) != 0)
      return Status::Fail(sysError("chmod", cur, errno));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Status::Fail(sysError("mkdir", path, errno));
  if (!S_ISDIR(st.st_mode)) return Status::Fail(sysError("mkdir", path, ENOTDIR));
  return Status::Ok();
}

Status checkOutputDir(const std::string& path) {
  // The checks below and the upward walk run on the fully resolved path, with links and ".."
  // removed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Status::Fail(sysError("resolve", path, errno));
  std::string real = resolved;
  std::free(resolved);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Status::Fail(sysError("stat", real, errno));
  if (!S_ISDIR(st.st_mode)) return Status::Fail(sysError("check", real, ENOTDIR));
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return Status::Fail(real + " is owned by uid " + std::to_string(st.st_uid) + ", not " +
                        std::to_string(self));
  }
  // Four octal digits and the NUL.
  char mode[8];
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Status::Fail(real + " is writable by group or others (mode " + mode + ")");
  }
  // Above it, a directory others may write into without the sticky bit lets them
  // rename the output directory away and put their own in its place.
  std::string up = real;
  // Walks from the parent up to "/": /var/lib/x checks /var/lib, /var, then /.
  while (up.size() > 1) {
    size_t slash = up.rfind('/');
    up = slash == 0 ? "/" : up.substr(0, slash);
    if (::stat(up.c_str(), &st) != 0) return Status::Fail(sysError("stat", up, errno));
    // /tmp at mode 1777 passes through its sticky bit, while a 0775 directory without it fails.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return Status::Fail(real + ": " + up + " above it is writable by group or others (mode " +
                          mode + ")");
    }
  }
  return Status::Ok();
}

bool tightenDir(const std::string& path, mode_t mode) {
  // fstat and fchmod act on this one descriptor, so the mode is read and changed on the same
  // directory, never through a final link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const mode_t now = st.st_mode & 07777;
  // Bits are only removed. With now 0775 and mode 0750, fchmod sets 0750; with now 0700 nothing is
  // beyond 0750, so the result is false.
  if ((now & ~mode) == 0) return false;
  return ::fchmod(fd.get(), now & mode) == 0;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Result<std::string>::Fail(sysError("open", path, errno));
  std::string out;
  char buf[65536];
  while (true) {
    // Reads in 64 KiB chunks until read returns 0, retrying interrupted calls.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Result<std::string>::Fail(sysError("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::vector<std::string>> listDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return Result<std::vector<std::string>>::Fail(sysError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // Sorted bytewise because readdir's order depends on the filesystem.
  std::sort(names.begin(), names.end());
  return names;
}

bool isDir(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a directory counts. pathExists uses lstat, so a dangling link
  // still exists there.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // ("a/", "b") and ("a", "b") both give "a/b"; an empty dir gives name alone.
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Status removeAll(const std::string& path) {
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing.
  std::filesystem::remove_all(path, ec);
  if (ec) return Status::Fail("remove " + path + ": " + ec.message());
  return Status::Ok();
}

}  // namespace vesk::base
