#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

// A loopback HTTP receiver that plays the chat robots and webhook peers: it listens
// on 127.0.0.1:<free port>, records every request whole and answers each path as
// told. One thread per connection; everything is stopped and joined on destruction.
class RobotReceiver {
 public:
  struct Request {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after '?', still escaped
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
  };
  struct Reply {
    int status = 200;
    std::string body = "{\"errcode\":0,\"errmsg\":\"ok\"}";
    std::string location;                // Location header when set
    bool hang = false;                   // read the request, never answer
    bool stallBody = false;              // announce the body, send half of it, then hang
    std::chrono::milliseconds delay{0};  // answer only after this long

    static Reply Status(int status, std::string body, std::string location = "") {
      Reply r;
      r.status = status;
      r.body = std::move(body);
      r.location = std::move(location);
      return r;
    }
    static Reply Hang() {
      Reply r;
      r.hang = true;
      return r;
    }
    static Reply Slow(std::chrono::milliseconds delay) {
      Reply r;
      r.delay = delay;
      return r;
    }
    static Reply Stall(std::string body) {
      Reply r;
      r.body = std::move(body);
      r.stallBody = true;
      return r;
    }
  };

  // port 0: a free one; otherwise that port (a peer that comes up where a daemon
  // already posts).
  explicit RobotReceiver(int port = 0);
  ~RobotReceiver();
  RobotReceiver(const RobotReceiver&) = delete;
  RobotReceiver& operator=(const RobotReceiver&) = delete;

  // The reply for requests whose path is exactly `path`; others get the default.
  void answer(const std::string& path, Reply reply);
  void answerDefault(Reply reply);

  int port() const { return port_; }
  std::string url(const std::string& pathAndQuery) const;
  std::vector<Request> requests() const;
  // Waits until at least n requests arrived; false on timeout.
  bool waitFor(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  Reply default_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

// Decodes a URL query component (%XX and '+').
std::string queryUnescape(const std::string& s);
// The value of key in an escaped query, decoded; "" when absent.
std::string queryValue(const std::string& query, const std::string& key);

}  // namespace vesk::testing
