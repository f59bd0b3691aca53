#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "central/push.h"

namespace vesk::central {

namespace {

std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}

std::string parentDir(const std::string& path) {
  auto slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return "/";
  slash = path.rfind('/', slash);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Visits path (already known to be a directory or not by st) and, for a directory,
// its entries in byte order, depth first.
Status walkCopy(const std::string& path, const struct stat& st, const std::string& target) {
  if (!S_ISDIR(st.st_mode)) return copyFile(path, target);
  if (Status err = base::mkdirAll(target, base::kPrivateDir); !err.ok()) return err;
  auto names = base::listDir(path);
  if (!names) return Status::Fail(names.error());
  for (const auto& name : *names) {
    std::string child = base::joinPath(path, name);
    struct stat cst {};
    if (::lstat(child.c_str(), &cst) != 0) return Status::Fail(sysError("lstat", child, errno));
    if (Status err = walkCopy(child, cst, base::joinPath(target, name)); !err.ok()) return err;
  }
  return Status::Ok();
}

}  // namespace

Status copyFile(const std::string& source, const std::string& destination) {
  if (Status err = base::mkdirAll(parentDir(destination), base::kPrivateDir); !err.ok()) return err;
  // Neither end is followed through a link: evidence is copied as the regular files
  // the daemon wrote, into files only root may read.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return Status::Fail(sysError("open", source, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return Status::Fail(sysError("stat", source, errno));
  if (!S_ISREG(st.st_mode)) return Status::Fail("open " + source + ": not a regular file");
  Result<base::UniqueFd> out = base::openForWrite(destination, base::kPrivateFile);
  if (!out) return out.status();
  char buf[65536];
  while (true) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::Fail(sysError("read", source, errno));
    }
    if (n == 0) return Status::Ok();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out->get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Status::Fail(sysError("write", destination, errno));
      }
      off += w;
    }
  }
}

Status copyTree(const std::string& source, const std::string& destination) {
  // A copy always replaces an earlier one; what cannot be removed fails the copy below.
  (void)base::removeAll(destination);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Status::Fail(sysError("stat", source, errno));
  return walkCopy(source, st, destination);
}

}  // namespace vesk::central
