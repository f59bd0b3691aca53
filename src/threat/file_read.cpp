/*
 * Reads files without blocking on special files and without reading entries that were swapped
 * after a directory walk saw them. readRegularFile and readSeenFile both end in readRegularFd,
 * which checks type and size on the open descriptor and then reads to end of file within the
 * limit. openSeenFile is the opening step for a file found by a walk: it compares the opened file
 * against the walk's lstat.
 */
#include "threat/file_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"

namespace vesk::threat {

namespace {
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}  // namespace

ReadStatus readRegularFd(int fd, int64_t limit, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ReadStatus::Failed;
  // Type and size are checked on the open descriptor, so the file actually opened decides, not an
  // earlier stat of the path.
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  if (limit > 0 && st.st_size > limit) return ReadStatus::TooLarge;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The limit is checked after each chunk, so up to one 64 KiB buffer past the limit may be read
    // before the function gives up.
    if (limit > 0 && static_cast<int64_t>(out.size()) > limit) {
      out.clear();
      return ReadStatus::TooLarge;
    }
  }
  return ReadStatus::Ok;
}

ReadStatus readRegularFile(const std::string& path, int64_t limit, std::string& out) {
  out.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ReadStatus::Missing;
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  if (limit > 0 && st.st_size > limit) return ReadStatus::TooLarge;
  // O_NONBLOCK: the path may have been swapped for a pipe since the stat above.
  base::UniqueFd fd(::open(path.c_str(), kReadFlags));
  if (!fd.valid()) return ReadStatus::Failed;
  return readRegularFd(fd.get(), limit, out);
}

int openSeenFile(int dirFd, const std::string& name, const struct stat& seen, ReadStatus* why) {
  if (!S_ISREG(seen.st_mode)) {
    *why = ReadStatus::NotRegular;
    return -1;
  }
  base::UniqueFd fd(::openat(dirFd, name.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd.valid()) {
    *why = errno == ENOENT  ? ReadStatus::Missing
           : errno == ELOOP ? ReadStatus::Changed  // a link now stands there
                            : ReadStatus::Failed;
    return -1;
  }
  struct stat now {};
  if (::fstat(fd.get(), &now) != 0) {
    *why = ReadStatus::Failed;
    return -1;
  }
  if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino ||
      (now.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
    *why = ReadStatus::Changed;
    return -1;
  }
  // The descriptor is released to the caller only after every check has passed; on each earlier
  // return UniqueFd closes it.
  return fd.release();
}

ReadStatus readSeenFile(int dirFd, const std::string& name, const struct stat& seen, int64_t limit,
                        std::string& out) {
  out.clear();
  ReadStatus why = ReadStatus::Failed;
  // openSeenFile sets why on every path that returns -1, so an invalid descriptor always comes
  // with its reason.
  base::UniqueFd fd(openSeenFile(dirFd, name, seen, &why));
  if (!fd.valid()) return why;
  return readRegularFd(fd.get(), limit, out);
}

}  // namespace vesk::threat
