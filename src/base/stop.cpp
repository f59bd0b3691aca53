/*
 * A one-shot flag under a mutex: Stop sets it once, wakes every waiter on the condition variable
 * and then stops each linked signal, while WaitFor and Wait sleep on that variable until the flag
 * is set.
 */
#include "base/stop.h"

#include <algorithm>

namespace vesk::base {

void StopSignal::Stop() {
  std::lock_guard lock(mu_);
  // Later calls end here, so waiters are woken only once.
  if (stopped_) return;
  stopped_ = true;
  cv_.notify_all();
  // Under the lock, so that Unlink cannot return while a linked signal is being stopped.
  for (StopSignal* other : linked_) other->Stop();
}

void StopSignal::Link(StopSignal* other) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    other->Stop();
    return;
  }
  linked_.push_back(other);
}

void StopSignal::Unlink(StopSignal* other) {
  std::lock_guard lock(mu_);
  std::erase(linked_, other);
}

bool StopSignal::Stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

bool StopSignal::WaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [this] { return stopped_; });
}

void StopSignal::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

}  // namespace vesk::base
