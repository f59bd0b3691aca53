/*
 * An acceptor thread polls the listening socket and starts one worker thread per connection. Each
 * worker reads up to the end of the headers, records the target under mu_, asks the handler for a
 * Reply and writes it. Hanging and stalling workers block in waitForStop until the destructor sets
 * stop_ and wakes them through cv_.
 */
#include "support/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace vesk::testing {

LoopbackHTTP::LoopbackHTTP(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("loopback listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop_ is set under mu_ so a worker between its check and its wait cannot miss the notify. The
// acceptor is joined first so that no new worker is appended while workers_ is being joined.
LoopbackHTTP::~LoopbackHTTP() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string LoopbackHTTP::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackHTTP::targets() const {
  std::lock_guard<std::mutex> lk(mu_);
  return targets_;
}

void LoopbackHTTP::acceptLoop() {
  // The 50 ms poll timeout bounds how long the acceptor takes to notice stop_.
  while (!stop_) {
    pollfd p{listenFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lk(mu_);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHTTP::waitForStop() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [this] { return stop_.load(); });
}

namespace {
void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}
}  // namespace

void LoopbackHTTP::serve(int fd) {
  std::string req;
  char buf[4096];
  // Only the request line and headers matter here, so any body is ignored. A closed connection or
  // stop_ ends the read early.
  while (req.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  // For "GET /a?b=1 HTTP/1.1" the target is "/a?b=1". A request line without two spaces is closed
  // unanswered and not recorded.
  size_t sp1 = req.find(' ');
  size_t sp2 = sp1 == std::string::npos ? sp1 : req.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    ::close(fd);
    return;
  }
  std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    std::lock_guard<std::mutex> lk(mu_);
    targets_.push_back(target);
  }
  Reply r = handler_(target);
  if (r.hang) {
    waitForStop();
    ::close(fd);
    return;
  }
  // The reason phrase is always "X". With unsized set, only the connection close marks where the
  // body ends.
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n";
  if (!r.unsized) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += "Connection: close\r\n";
  if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
  head += "\r\n";
  // For a 10-byte body this sends 5 bytes after headers that announce 10, then holds the
  // connection open until stop.
  if (r.stallBody) {
    sendAll(fd, head + r.body.substr(0, r.body.size() / 2));
    waitForStop();
  } else {
    sendAll(fd, head + r.body);
  }
  ::close(fd);
}

}  // namespace vesk::testing
