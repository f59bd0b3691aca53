#include "threat/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::threat {

ReadStatus readRegularFile(const std::string& path, int64_t limit, std::string& out) {
  out.clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ReadStatus::Missing;
  if (!S_ISREG(st.st_mode)) return ReadStatus::NotRegular;
  if (limit > 0 && st.st_size > limit) return ReadStatus::TooLarge;

  // O_NONBLOCK: the path may have been swapped for a pipe since the stat above.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return ReadStatus::Failed;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadStatus::NotRegular;
  }
  if (limit > 0 && st.st_size > limit) {
    ::close(fd);
    return ReadStatus::TooLarge;
  }
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      out.clear();
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit > 0 && static_cast<int64_t>(out.size()) > limit) {
      ::close(fd);
      out.clear();
      return ReadStatus::TooLarge;
    }
  }
  ::close(fd);
  return ReadStatus::Ok;
}

}  // namespace vesk::threat
