#pragma once

// Usage figures of mounted file systems, measured with a time-out so that a hung
// mount (a network file system whose server is gone) costs one time-out and not
// the caller's thread. Used by the metrics collector and the reporter.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::procfs {

// The figures of one statfs(2) call.
struct FsStats {
  uint64_t bsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // free blocks available to unprivileged users
  uint64_t files = 0;
  uint64_t ffree = 0;
  uint64_t frsize = 0;  // fragment size, the unit of the block counts; 0 = bsize
};
// Measures one mount point; nothing on failure. Called from helper threads and
// possibly after its prober is gone, so it must own whatever it uses.
using StatfsFunc = std::function<std::optional<FsStats>(const std::string& mountPoint)>;

// statfs(2) itself.
std::optional<FsStats> systemStatfs(const std::string& mountPoint);

// Runs the statfs calls of one measurement on a helper thread. A mount whose call
// has not returned within the time-out is left out, and left out without a new
// call in later measurements until that call returns; the helper stuck in it is
// abandoned and the remaining mounts go to a fresh one. warn gets one message
// (a log line) per mount that times out. Measure may be called from any thread;
// calls are serialised.
class StatfsProber {
 public:
  using WarnFunc = std::function<void(const std::string& message)>;
  explicit StatfsProber(StatfsFunc fn = systemStatfs,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(3000),
                        WarnFunc warn = nullptr);
  StatfsProber(const StatfsProber&) = delete;
  StatfsProber& operator=(const StatfsProber&) = delete;

  // One result per mount point, in order; nothing for a failed or hung call.
  std::vector<std::optional<FsStats>> Measure(const std::vector<std::string>& mounts);

 private:
  struct Job;
  struct Hung {
    std::shared_ptr<Job> job;
    size_t index;
  };
  bool start(const std::shared_ptr<Job>& job);
  bool stillHung(const std::string& mount);

  const StatfsFunc fn_;
  const std::chrono::milliseconds timeout_;
  const WarnFunc warn_;
  std::mutex mu_;                     // serialises Measure
  std::map<std::string, Hung> hung_;  // guarded by mu_
};

}  // namespace vesk::procfs
