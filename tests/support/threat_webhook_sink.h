#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// A loopback HTTP peer for webhook posts: listens on 127.0.0.1:<free port>, records
// each request's method, target and body, and answers every request with one
// status. Connections are served one after another on its own thread, which is
// stopped and joined on destruction.
class WebhookSink {
 public:
  struct Request {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
  };

  explicit WebhookSink(int status = 200);
  ~WebhookSink();
  WebhookSink(const WebhookSink&) = delete;
  WebhookSink& operator=(const WebhookSink&) = delete;

  std::string url(const std::string& path = "/hook") const;
  void setStatus(int status) { status_ = status; }
  std::vector<Request> requests() const;
  // Waits until at least n requests arrived; false on timeout.
  bool waitFor(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  void serve(int fd);

  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> status_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace vesk::testing
