/*
 * Loopback HTTP server for tests: an acceptor thread started by the constructor polls the
 * listening socket together with a wake pipe and hands each accepted connection to its own worker
 * thread running serve. serve parses one request (request line, headers, Content-Length body),
 * records it under mu_, picks the reply set for its exact path or the default, and writes one
 * Connection: close response. Shutdown sets stop_ for condition waits and writes a byte to the
 * pipe that every poll watches, so the acceptor and blocked readers return before the destructor
 * joins them. Query decoding helpers sit alongside.
 */
#include "support/robot_receiver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vesk::testing {

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter keeps std::tolower defined for bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// send may write only part of the data, so it loops; MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE.
bool sendAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    ssize_t n = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// Only the reason text of the status line; any status not listed gets "Status".
const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

// SO_REUSEADDR lets a fixed port be bound again right after an earlier listener closed; port 0
// binds a kernel-chosen port, read back with getsockname.
RobotReceiver::RobotReceiver(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (listenFd_ >= 0) (void)::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("robot receiver: cannot listen on loopback");
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  int p[2];
  // Nothing ever reads from the pipe, so the single byte written at shutdown leaves it readable
  // for good and every later poll that includes wakeRead_ sees it.
  if (::pipe2(p, O_CLOEXEC) != 0) throw std::runtime_error("robot receiver: pipe");
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  // The acceptor starts only after the socket and pipe fds are set, since acceptLoop polls both.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// stop_ is set under the lock first so hang, delay and stall waits see it, then the pipe byte ends
// the poll waits; the acceptor is joined before the workers so workers_ no longer grows while it
// is joined.
RobotReceiver::~RobotReceiver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  (void)!::write(wakeWrite_, "x", 1);
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
  ::close(wakeRead_);
  ::close(wakeWrite_);
}

// Replaces any earlier reply for the same path and applies to requests looked up after this call.
void RobotReceiver::answer(const std::string& path, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  replies_[path] = std::move(reply);
}

void RobotReceiver::answerDefault(Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  default_ = std::move(reply);
}

std::string RobotReceiver::url(const std::string& pathAndQuery) const {
  return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

std::vector<RobotReceiver::Request> RobotReceiver::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// serve notifies after each recorded request and at shutdown; the predicate is checked again on
// every wake-up.
bool RobotReceiver::waitFor(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

// A failed poll (e.g. EINTR) simply retries; a readable wake pipe ends the loop even if
// connections are pending. workers_ is appended under mu_ because the destructor reads it.
void RobotReceiver::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, fd] {
      serve(fd);
      ::close(fd);
    });
  }
}

void RobotReceiver::serve(int fd) {
  // Reads until the stop pipe fires; false when stopping or the peer closed.
  auto readSome = [&](std::string& buf) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  };
  auto waitForStop = [&] {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return stop_; });
  };

  // Reads until the blank line ending the headers; a connection that closes or is stopped earlier
  // is dropped without being recorded.
  std::string buf;
  size_t headEnd;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos)
    if (!readSome(buf)) return;
  Request req;
  std::string head = buf.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // The method is the text before the first space and the target lies between the first and last
  // space; e.g. "GET /a?b=1 HTTP/1.1" gives method GET, path /a, query b=1, and a line with one
  // space gives an empty target.
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  std::string target = sp1 < sp2 ? first.substr(sp1 + 1, sp2 - sp1 - 1) : "";
  size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  // Headers start after the request line; names are lowercased, leading spaces are stripped from
  // values, and a repeated name keeps its last value.
  size_t at = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (at < head.size()) {
    size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(at, e - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.headers[lower(line.substr(0, colon))] = value;
    }
    at = e + 2;
  }
  // Without Content-Length the body is empty; bytes beyond the announced length are ignored.
  size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::stoul(it->second);
  buf.erase(0, headEnd + 4);
  while (buf.size() < length)
    if (!readSome(buf)) return;
  req.body = buf.substr(0, length);

  // The request is recorded before any reply goes out, so waitFor can succeed while a hang or
  // delay reply is still pending.
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = replies_.find(req.path);
    reply = it != replies_.end() ? it->second : default_;
    requests_.push_back(req);
  }
  cv_.notify_all();
  // hang keeps the connection open until destruction; delay returns without answering when stop
  // comes first.
  if (reply.hang) return waitForStop();
  if (reply.delay.count() > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, reply.delay, [&] { return stop_; })) return;
  }

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reasonPhrase(reply.status) +
                    "\r\nConnection: close\r\n";
  if (!reply.location.empty()) out += "Location: " + reply.location + "\r\n";
  // A 204 gets neither Content-Length nor a body.
  if (reply.status != 204) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Content-Type: application/json\r\n\r\n";
  // Announces the full length but sends half, e.g. 5 of a 10-byte body, then holds the connection
  // until stop so the client keeps waiting for the rest.
  if (reply.stallBody) {
    sendAll(fd, out + reply.body.substr(0, reply.body.size() / 2));
    return waitForStop();
  }
  if (reply.status != 204) out += reply.body;
  sendAll(fd, out);
}

// '+' becomes a space and "%XX" is decoded as hex only when two characters follow the '%';
// otherwise the '%' is copied as it is.
std::string queryUnescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&', compares the still-escaped key and returns the first match decoded; a matching
// key without '=' gives "". E.g. query "a=1&b=x%20y" with key b gives "x y".
std::string queryValue(const std::string& query, const std::string& key) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t amp = query.find('&', at);
    if (amp == std::string::npos) amp = query.size();
    std::string pair = query.substr(at, amp - at);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == key)
      return eq == std::string::npos ? "" : queryUnescape(pair.substr(eq + 1));
    at = amp + 1;
  }
  return "";
}

}  // namespace vesk::testing
