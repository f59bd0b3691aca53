#pragma once

// The one shape of background work: a task on its own thread that is started, asked
// to stop, and joined. The loops, the report writers and the notification
// dispatcher each own one Worker per thread they run.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "base/stop.h"

namespace vesk::base {

// Start and Join belong to the owner's thread; Stop may be called from any thread,
// any number of times. The destructor stops and joins. The body must return
// soon after its stop signal fires; it should wait on that signal, never sleep.
class Worker {
 public:
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs body(stop) on a new thread. When parent is set, its stop stops this task as
  // well. Fails when the task was started before or no thread could be made. When
  // the thread cannot be made, or the body throws, onFailure (if set) gets the
  // reason, on the owner's or the task's thread.
  Status Start(std::function<void(const StopSignal& stop)> body, StopPtr parent = nullptr,
               std::function<void(const std::string& reason)> onFailure = nullptr);
  // Asks the body to return.
  void Stop();
  // Waits until the body has returned (at once when it was never started).
  void Join();
  // Stop, then Join.
  void StopAndJoin();
  // The signal the body is given, for code that runs the body on the owner's thread.
  const StopSignal& Signal() const { return *stop_; }

 private:
  std::shared_ptr<StopSignal> stop_ = std::make_shared<StopSignal>();
  StopPtr parent_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace vesk::base
