/*
 * Reads /proc entries and writes evidence files. slurp does the raw read loop and reports which
 * step failed and its errno. readProc and readlinkProc turn a failure into bracketed text that can
 * be stored in place of the content, while readCmdline, readComm and readlink reduce any failure
 * to an empty string.
 */
#include "collector/procfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/strings.h"

namespace vesk::collector {

namespace {
// Reads a whole file; on failure returns false with errno kept in err.
bool slurp(const std::string& path, std::string& out, int& err, std::string& op) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    op = "open";
    return false;
  }
  // The loop reads until read returns 0 instead of trusting a file size, because /proc files
  // report a size of 0.
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; what was already appended to out stays.
      if (errno == EINTR) continue;
      err = errno;
      op = "read";
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}
}  // namespace

std::string readProc(const std::string& path) {
  std::string out, op;
  int err = 0;
  if (slurp(path, out, err, op)) return out;
  // ESRCH is treated like ENOENT, since both mean the process or entry is gone.
  if (err == ENOENT || err == ESRCH) return "[no such file]";
  if (err == EACCES || err == EPERM) return "[permission denied]";
  return "[error] " + op + " " + path + ": " + std::strerror(err);
}

std::string readlinkProc(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  if (errno == ENOENT || errno == ESRCH) return "[no such file]";
  return "[error] readlink " + path + ": " + std::strerror(errno);
}

std::string readCmdline(int64_t pid, const std::string& procRoot) {
  std::string out, op;
  int err = 0;
  if (!slurp(procRoot + "/" + itoa(pid) + "/cmdline", out, err, op)) return "";
  // cmdline separates arguments with NULs and usually ends with one. Turning them into blanks and
  // trimming gives "python app.py" from "python\0app.py\0".
  for (char& c : out)
    if (c == '\0') c = ' ';
  return std::string(base::trim(out));
}

std::string readComm(int64_t pid, const std::string& procRoot) {
  std::string out, op;
  int err = 0;
  if (!slurp(procRoot + "/" + itoa(pid) + "/comm", out, err, op)) return "";
  return std::string(base::trim(out));
}

std::string readlink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Err writeFile(const std::string& dir, const std::string& name, std::string_view text) {
  Status st = base::writeFileWhole(dir + "/" + name, text);
  return st.ok() ? Err{} : Err{st.error()};
}

Err writeBytes(const std::string& dir, const std::string& name, std::string_view bytes) {
  return writeFile(dir, name, bytes);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts as existing and a link to a directory
  // does not.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string itoa(int64_t v) { return std::to_string(v); }

}  // namespace vesk::collector
