#pragma once

// Whole-file reads and writes, atomic replacement, directories, and the checks the
// daemon makes on the directories it writes into. Any thread.
//
// Every write opens its file without following a final symbolic link and sets the
// mode on the descriptor, so the mode holds whatever the umask or an earlier file
// said. A file with more than one hard link, or that is not a regular file, is
// refused rather than written through.

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::base {

// Evidence, records and state: the owner alone.
inline constexpr mode_t kPrivateFile = 0600;
inline constexpr mode_t kPrivateDir = 0700;
// Logs and reports: the owner and its group (an operators' group may be given).
inline constexpr mode_t kGroupFile = 0640;
inline constexpr mode_t kPublicFile = 0644;
inline constexpr mode_t kPublicDir = 0755;

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Opens path for writing: created when missing, truncated unless append. The final
// component is not followed; the mode is set on the descriptor.
Result<UniqueFd> openForWrite(const std::string& path, mode_t mode, bool append = false);
// Creates or truncates the file and writes data.
Status writeFileWhole(const std::string& path, std::string_view data, mode_t mode = kPrivateFile);
// Creates the file, which must not exist yet (O_EXCL), and writes data.
Status writeNewFile(const std::string& path, std::string_view data, mode_t mode = kPrivateFile);
// Writes path + ".tmp" (a stale one is removed first; it is then created exclusively)
// and renames it over path. One writer per path at a time.
Status atomicReplace(const std::string& path, std::string_view data, mode_t mode = kPrivateFile);
// Creates the directory and its missing parents, each with mode (whatever the umask).
// Existing directories keep their mode.
Status mkdirAll(const std::string& path, mode_t mode = kPublicDir);
// Refuses a directory another user could change under the daemon: it must be a
// directory owned by the effective user and writable by its owner alone, and every
// directory above it (links resolved) must be writable by its owner alone or carry
// the sticky bit.
Status checkOutputDir(const std::string& path);
// Takes away the permission bits beyond mode from a directory the effective user
// owns. Returns true when the mode changed.
bool tightenDir(const std::string& path, mode_t mode);

Result<std::string> readFile(const std::string& path);
// Names in the directory (no "." / ".."), sorted by bytes.
Result<std::vector<std::string>> listDir(const std::string& path);
bool isDir(const std::string& path);
bool pathExists(const std::string& path);
std::string joinPath(std::string_view dir, std::string_view name);
// Removes a file or a whole tree; a missing path is not an error.
Status removeAll(const std::string& path);

}  // namespace vesk::base
