#pragma once

// The stop signal every loop and wait listens to.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace vesk::base {

// A one-shot stop signal (cancellation context). Thread-safe; Stop is idempotent.
class StopSignal {
 public:
  void Stop();
  bool Stopped() const;
  // Waits up to d; true when stopped (at once or during the wait).
  bool WaitFor(std::chrono::steady_clock::duration d) const;
  void Wait() const;
  // Stops `other` as well when this one stops (at once if it has already), until
  // Unlink. After Unlink returns, this signal no longer touches `other`.
  void Link(StopSignal* other);
  void Unlink(StopSignal* other);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopped_ = false;
  std::vector<StopSignal*> linked_;
};

using StopPtr = std::shared_ptr<StopSignal>;

}  // namespace vesk::base
