/*
 * Calls statfs on mount points with a time limit, so a call that blocks does not stall the caller.
 * Measure hands the remaining mounts to a detached worker thread as a shared Job, waits up to the
 * timeout for each result in turn, and on a timeout abandons that job, records the mount in hung_
 * and starts a new job with the mounts after it. Later calls skip a mount in hung_ until stillHung
 * sees its call return. Measure calls are serialized by mu_, which also covers hung_.
 */
#include "procfs/statfs.h"

#include <sys/statfs.h>

#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/format.h"

namespace vesk::procfs {

std::optional<FsStats> systemStatfs(const std::string& mountPoint) {
  struct statfs st {};
  if (::statfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
  FsStats f;
  f.bsize = static_cast<uint64_t>(st.f_bsize);
  f.blocks = st.f_blocks;
  f.bfree = st.f_bfree;
  f.bavail = st.f_bavail;
  f.files = st.f_files;
  f.ffree = st.f_ffree;
  f.frsize = static_cast<uint64_t>(st.f_frsize);
  return f;
}

// Shared through shared_ptr, so it outlives an abandoned wait; the worker writes results and done
// under mu.
struct StatfsProber::Job {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> mounts;
  std::vector<std::optional<FsStats>> results;
  size_t done = 0;  // calls returned
  bool abandoned = false;
};

StatfsProber::StatfsProber(StatfsFunc fn, std::chrono::milliseconds timeout, WarnFunc warn)
    : fn_(fn ? std::move(fn) : StatfsFunc(systemStatfs)),
      timeout_(timeout),
      warn_(std::move(warn)) {}

std::vector<std::optional<FsStats>> StatfsProber::Measure(const std::vector<std::string>& mounts) {
  std::lock_guard measuring(mu_);
  std::vector<std::optional<FsStats>> out(mounts.size());
  std::vector<size_t> todo;
  for (size_t i = 0; i < mounts.size(); ++i) {
    if (!stillHung(mounts[i])) todo.push_back(i);
  }
  size_t pos = 0;
  while (pos < todo.size()) {
    auto job = std::make_shared<Job>();
    for (size_t k = pos; k < todo.size(); ++k) job->mounts.push_back(mounts[todo[k]]);
    job->results.resize(job->mounts.size());
    if (!start(job)) {  // no thread to be had: measure here
      // Without a thread the calls run on the caller's thread, with no time limit.
      for (size_t k = pos; k < todo.size(); ++k) out[todo[k]] = fn_(mounts[todo[k]]);
      break;
    }
    std::unique_lock lock(job->mu);
    size_t k = 0;
    for (; k < job->mounts.size(); ++k) {
      // Each mount gets a full timeout of its own. Example: mounts A, B, C where B blocks: A's
      // result is taken, the wait for B times out with k = 1, B goes into hung_, and pos becomes
      // 2, so a new job measures C alone.
      if (!job->cv.wait_for(lock, timeout_, [&] { return job->done > k; })) break;
      out[todo[pos + k]] = job->results[k];
    }
    if (k == job->mounts.size()) break;
    // Tells the worker to stop once the call it is stuck in returns; no later result of this job
    // is read.
    job->abandoned = true;
    lock.unlock();
    const std::string& mount = job->mounts[k];
    hung_[mount] = Hung{job, k};
    if (warn_) {
      warn_(base::sprintf("statfs %s has not returned after %d ms; mount left out until it does",
                          mount, static_cast<int64_t>(timeout_.count())));
    }
    pos += k + 1;
  }
  return out;
}

bool StatfsProber::start(const std::shared_ptr<Job>& job) {
  try {
    std::thread([job, fn = fn_] {
      for (size_t k = 0; k < job->mounts.size(); ++k) {
        auto r = fn(job->mounts[k]);
        std::lock_guard lock(job->mu);
        job->results[k] = std::move(r);
        job->done = k + 1;
        job->cv.notify_all();
        // Checked after each stored result, so an abandoned worker exits as soon as its blocked
        // call returns.
        if (job->abandoned) return;
      }
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool StatfsProber::stillHung(const std::string& mount) {
  auto it = hung_.find(mount);
  if (it == hung_.end()) return false;
  bool returned;
  {
    std::lock_guard lock(it->second.job->mu);
    returned = it->second.job->done > it->second.index;
  }
  // The mount is measured again only after its stuck call has returned, and its entry is then
  // dropped.
  if (!returned) return true;
  hung_.erase(it);
  return false;
}

}  // namespace vesk::procfs
