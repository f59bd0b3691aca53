/*
 * Runs one std::thread whose body waits on a shared stop signal; Start may link a parent signal so
 * its stop reaches the body, and Join removes that link once the thread has ended.
 */
#include "base/worker.h"

#include <system_error>

namespace vesk::base {

Worker::~Worker() { StopAndJoin(); }

Status Worker::Start(std::function<void(const StopSignal& stop)> body, StopPtr parent,
                     std::function<void(const std::string& reason)> onFailure) {
  if (started_) return Status::Fail("already started");
  try {
    // The thread holds its own reference to the signal; exceptions from body reach onFailure, not
    // std::terminate.
    thread_ = std::thread([stop = stop_, body = std::move(body), onFailure] {
      try {
        body(*stop);
      } catch (const std::exception& e) {
        if (onFailure) onFailure(e.what());
      } catch (...) {
        if (onFailure) onFailure("unknown exception");
      }
    });
  } catch (const std::system_error& e) {
    if (onFailure) onFailure(e.what());
    return Status::Fail(e.what());
  }
  // Set only on success, so a failed Start may be tried again.
  started_ = true;
  parent_ = std::move(parent);
  if (parent_) parent_->Link(stop_.get());
  return Status::Ok();
}

void Worker::Stop() { stop_->Stop(); }

void Worker::Join() {
  if (thread_.joinable()) thread_.join();
  if (parent_) {
    parent_->Unlink(stop_.get());
    parent_.reset();
  }
}

void Worker::StopAndJoin() {
  Stop();
  Join();
}

}  // namespace vesk::base
