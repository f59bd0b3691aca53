#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// A minimal HTTP/1.1 server on 127.0.0.1:<free port> for client tests. Each
// connection gets its own thread; the handler sees the request target (path and
// query) and returns the reply. Stops and joins everything on destruction.
class LoopbackHTTP {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string location;    // sent as a Location header when set
    bool hang = false;       // never answer (until the server stops)
    bool stallBody = false;  // announce the body, send half of it, then stall
    bool unsized = false;    // no Content-Length: the body ends when the connection closes
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit LoopbackHTTP(Handler handler);
  ~LoopbackHTTP();
  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;
  // The request targets received so far, in arrival order.
  std::vector<std::string> targets() const;

 private:
  void acceptLoop();
  void serve(int fd);
  void waitForStop();

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> targets_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace vesk::testing
