/*
 * Runs a small HTTP/1.1 server on loopback for tests. The constructor binds an ephemeral port and
 * starts a thread looping in run, which accepts one connection at a time and hands it to serve.
 * serve parses the request head and body, records the request under mu_, wakes waitFor through
 * cv_, then replies with the current status. The destructor writes a byte to the wake pipe so
 * run's poll returns and the thread can be joined before the descriptors are closed.
 */
#include "support/threat_webhook_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <stdexcept>

namespace vesk::testing {

namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads more bytes into buf; false on close, error or 5 s of silence.
bool readSome(int fd, std::string& buf) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 after 5000 ms without data and -1 on error; both end the read.
  if (::poll(&p, 1, 5000) != 1) return false;
  char tmp[8192];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, static_cast<size_t>(n));
  return true;
}

void sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

WebhookSink::WebhookSink(int status) : status_(status) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is left zero so the kernel picks a free port, which getsockname reads back below.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    throw std::runtime_error("webhook sink: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once port_, listenFd_ and the pipe are set, since run uses them.
  thread_ = std::thread([this] { run(); });
}

WebhookSink::~WebhookSink() {
  char b = 1;
  (void)!::write(wake_[1], &b, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string WebhookSink::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<WebhookSink::Request> WebhookSink::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool WebhookSink::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void WebhookSink::run() {
  while (true) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(p, 2, -1) < 0) continue;
    // The wake pipe is checked before accepting, so shutdown is not held up by a pending
    // connection.
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    serve(fd);
    ::close(fd);
  }
}

void WebhookSink::serve(int fd) {
  std::string buf;
  size_t end;
  // Reads until the blank line ending the head; bytes already read past it are the start of the
  // body.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readSome(fd, buf)) return;
  }
  Request req;
  std::string head = buf.substr(0, end);
  std::string body = buf.substr(end + 4);
  // For "POST /hook HTTP/1.1", sp1 is 4 and sp2 is 10, giving method "POST" and target "/hook".
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t length = 0;
  bool expectContinue = false;
  // pos starts at the end of the request line; each header lies between two CRLFs, and the last
  // one runs to the end of head.
  size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < head.size()) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // A missing or zero Content-Length means no body is awaited.
      if (name == "content-length") length = std::strtoul(value.c_str(), nullptr, 10);
      if (name == "content-type") req.contentType = value;
      if (name == "expect" && lower(value) == "100-continue") expectContinue = true;
    }
    pos = next;
  }
  // 100 Continue is sent only while the body is still incomplete, since a client that already sent
  // it is not waiting.
  if (expectContinue && body.size() < length) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (body.size() < length) {
    if (!readSome(fd, body)) return;
  }
  // Bytes beyond Content-Length are dropped.
  req.body = body.substr(0, length);
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(req));
  }
  cv_.notify_all();
  // status_ is read at reply time, so setStatus affects later requests. The fixed body "{}"
  // matches Content-Length 2, and Connection: close fits run closing the socket after serve.
  sendAll(fd, "HTTP/1.1 " + std::to_string(status_.load()) +
                  " Reply\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                  "Connection: close\r\n\r\n{}");
}

}  // namespace vesk::testing
