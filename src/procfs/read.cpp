/*
 * Reads files, links and directory listings under a proc root and hands the texts to the parsers
 * of procfs/parse.h. slurp is the one file reader: readText turns its failure into nothing,
 * readProc into bracketed messages. The per-process helpers build their paths with pidPath, and
 * readMounts filters parsed mounts with skippedFsType and, when asked, the device types of
 * <procRoot>/filesystems. CpuMeter keeps the previous /proc/stat total under a mutex, so each
 * Percent call measures the interval since the last good reading.
 */
#include "procfs/read.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vesk::procfs {

namespace {

// The suffix readExe takes off the exe link target, leading blank included.
constexpr std::string_view kDeleted = " (deleted)";

// Reads a whole file; on failure returns false with errno kept in err and the
// failed operation in op.
bool slurp(const std::string& path, std::string& out, int& err, const char*& op,
           size_t maxBytes = SIZE_MAX) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    op = "open";
    return false;
  }
  // Reads in 64 KiB chunks until end of file or maxBytes; each read asks for no more than what is
  // left under the cap, so out never grows past maxBytes.
  char buf[65536];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0) {
      // An interrupted read is retried, not reported.
      if (errno == EINTR) continue;
      err = errno;
      op = "read";
      ::close(fd);
      // A partial text is dropped on error, so callers never get half a file.
      out.clear();
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

// A decimal pid name without a leading zero; 0 otherwise.
int64_t pidOf(const char* p) {
  // Rejects names such as ".", "self" or "0123"; "123" gives 123, while "12a" gives 0 because the
  // scan must end at the terminator.
  if (*p < '1' || *p > '9') return 0;
  int64_t pid = 0;
  for (; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
  return *p == '\0' ? pid : 0;
}

}  // namespace

std::optional<std::string> readText(const std::string& path, size_t maxBytes) {
  std::string out;
  int err = 0;
  const char* op = "";
  if (!slurp(path, out, err, op, maxBytes)) return std::nullopt;
  return out;
}

std::string readProc(const std::string& path) {
  std::string out;
  int err = 0;
  const char* op = "";
  if (slurp(path, out, err, op)) return out;
  if (err == ENOENT || err == ESRCH) return "[no such file]";
  if (err == EACCES || err == EPERM) return "[permission denied]";
  return "[error] " + std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string readlinkProc(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminating NUL, so the length n bounds the string.
  if (n >= 0) return std::string(buf, static_cast<size_t>(n));
  if (errno == ENOENT || errno == ESRCH) return "[no such file]";
  return "[error] readlink " + path + ": " + std::strerror(errno);
}

std::string readlink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n < 0) return "";
  return std::string(buf, static_cast<size_t>(n));
}

std::string pidPath(const std::string& procRoot, int64_t pid, std::string_view entry) {
  std::string p = procRoot;
  p += '/';
  p += base::itoa(pid);
  p += '/';
  p += entry;
  return p;
}

std::string readComm(int64_t pid, const std::string& procRoot) {
  auto text = readText(pidPath(procRoot, pid, "comm"));
  if (!text) return "";
  return std::string(base::trim(*text));
}

std::string readCmdline(int64_t pid, const std::string& procRoot) {
  auto text = readText(pidPath(procRoot, pid, "cmdline"));
  if (!text) return "";
  // cmdline separates arguments with NULs and ends with one; after the replacement and the trim,
  // "ls\0-l\0" becomes "ls -l".
  std::replace(text->begin(), text->end(), '\0', ' ');
  return std::string(base::trim(*text));
}

bool mapsNames(int64_t pid, const std::string& procRoot, std::string_view prefix) {
  auto text = readText(pidPath(procRoot, pid, "maps"));
  if (!text) return false;
  bool found = false;
  base::eachLine(*text, [&](std::string_view line) {
    size_t slash = line.rfind('/');
    // rfind(prefix, 0) == 0 tests whether the text after the last slash starts with prefix; lines
    // without a slash, such as "[heap]", never match.
    if (slash != std::string_view::npos && line.substr(slash + 1).rfind(prefix, 0) == 0)
      found = true;
  });
  return found;
}

ExeLink readExe(int64_t pid, const std::string& procRoot) {
  ExeLink e;
  e.path = readlink(pidPath(procRoot, pid, "exe"));
  e.readable = !e.path.empty();
  if (e.path.ends_with(kDeleted)) {
    e.path.resize(e.path.size() - kDeleted.size());
    e.deleted = true;
  }
  return e;
}

std::optional<std::vector<int64_t>> listPids(const std::string& procRoot, PidOrder order,
                                             size_t expect) {
  DIR* d = ::opendir(procRoot.c_str());
  if (!d) return std::nullopt;
  std::vector<int64_t> pids;
  pids.reserve(expect);
  while (dirent* e = ::readdir(d)) {
    // DT_UNKNOWN is let through because d_type may not be filled in; pidOf then drops every
    // non-numeric name.
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    if (int64_t pid = pidOf(e->d_name)) pids.push_back(pid);
  }
  ::closedir(d);
  if (order == PidOrder::Name) {
    // Compares the decimal strings, so 10 sorts before 2; each comparison formats both numbers
    // anew.
    std::sort(pids.begin(), pids.end(),
              [](int64_t a, int64_t b) { return base::itoa(a) < base::itoa(b); });
  }
  return pids;
}

std::vector<Mount> readMounts(const std::string& procRoot, MountFilter filter) {
  std::vector<Mount> out;
  auto text = readText(procRoot + "/mounts");
  if (!text) return out;
  // Stays empty when filesystems cannot be read, and then the type check below is left out instead
  // of rejecting every mount.
  std::optional<std::set<std::string, std::less<>>> deviceTypes;
  if (filter == MountFilter::DeviceBacked) {
    if (auto fs = readText(procRoot + "/filesystems")) deviceTypes = parseDeviceTypes(*fs);
  }
  for (Mount& m : parseMounts(*text)) {
    bool keep = !skippedFsType(m.fstype);
    if (filter == MountFilter::DeviceBacked) {
      // FUSE mounts show as "fuse.<name>" and are listed as "fuse" (nodev); a type
      // the kernel does not list has no device either.
      keep = keep && m.device != "none" &&
             (!deviceTypes || deviceTypes->count(kernelFsType(m.fstype)) != 0);
    }
    if (keep) out.push_back(std::move(m));
  }
  return out;
}

std::optional<MemInfo> readMeminfo(const std::string& procRoot) {
  auto text = readText(procRoot + "/meminfo");
  if (!text) return std::nullopt;
  return parseMeminfo(*text);
}

LoadAvg readLoadavg(const std::string& procRoot) {
  return parseLoadavg(readText(procRoot + "/loadavg").value_or(""));
}

// The first reading is taken here, so the first Percent call already has a baseline.
CpuMeter::CpuMeter(std::string procRoot) : procRoot_(std::move(procRoot)) { prev_ = read(); }

std::optional<CPUTimes> CpuMeter::read() const {
  auto text = readText(procRoot_ + "/stat");
  if (!text) return std::nullopt;
  return parseCPUTotal(*text);
}

std::optional<double> CpuMeter::Percent() {
  // The file is read before the lock is taken, so concurrent callers do not wait on each other's
  // I/O.
  auto now = read();
  std::lock_guard lock(mu_);
  // On a failed read prev_ is left as it was, so the next successful call measures from the last
  // good reading.
  if (!now) return std::nullopt;
  std::optional<CPUTimes> prev = prev_;
  // prev_ is replaced before the computation, so each reading becomes the next call's baseline.
  prev_ = now;
  if (!prev) return std::nullopt;
  return busyPercent(*prev, *now);
}

}  // namespace vesk::procfs
