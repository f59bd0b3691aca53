/*
 * Builds raw HTTP/1.1 requests to a loopback port and parses the reply into a Response, so tests
 * choose every byte they send and see exactly what came back. rawRequest does the socket work: it
 * writes all bytes, reads until the peer closes or a 10-second receive time-out passes, then
 * splits head from body, lower-cases header names and undoes chunked transfer coding. request
 * wraps caller headers in a request line, a Host line and Connection: close, and get fixes the
 * method to GET. Reading ends only at close or time-out, so every request needs Connection: close,
 * and request always adds it.
 */
#pragma once

// A tiny HTTP/1.1 client over a raw loopback socket, so tests control every byte
// of the request (unnormalised paths, odd headers) and see the answer as sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>

namespace vesk::webtest {

// A parsed reply; the multimap keeps every copy of a header line that appears more than once.
struct Response {
  int status = 0;                                   // 0: no answer
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // Callers must pass lower-case names, because names are stored lower-cased and the map compares
  // exactly.
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  // Returns the first value stored under the name, or an empty string when it is absent, so an
  // absent and an empty header read alike; use has() to tell them apart.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The cast through unsigned char keeps std::tolower defined for bytes above 0x7F where char is
// signed.
inline std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends the raw request bytes and reads until the server closes the connection.
inline Response rawRequest(int port, const std::string& request) {
  Response r;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return r;
  // Bounds the read loop below when the server never closes: recv then fails, and whatever arrived
  // so far is parsed.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return r;
  }
  size_t off = 0;
  // send may write fewer bytes than asked, so this loops until all are out; MSG_NOSIGNAL turns a
  // closed peer into an error return instead of a SIGPIPE that would end the test process.
  while (off < request.size()) {
    ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // On a send error the rest of the request is dropped, but the reply is still read, so an early
    // answer from the server is not lost.
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string raw;
  char buf[65536];
  // Stops at EOF, an error or the time-out; Content-Length is never used to find the end of the
  // body.
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
  }
  ::close(fd);

  size_t headEnd = raw.find("\r\n\r\n");
  // Without a blank line after the head nothing is parsed, and status stays 0.
  if (headEnd == std::string::npos) return r;
  std::string head = raw.substr(0, headEnd);
  r.body = raw.substr(headEnd + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t sp = statusLine.find(' ');
  // atoi reads the digits after the first space, e.g. "HTTP/1.1 404 Not Found" gives 404.
  if (sp != std::string::npos) r.status = std::atoi(statusLine.c_str() + sp + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      // Only leading spaces are stripped; trailing spaces stay in the value, and a value of only
      // spaces becomes empty.
      v.erase(0, v.find_first_not_of(' '));
      r.headers.emplace(lower(line.substr(0, colon)), v);
    }
    pos = e + 2;
  }
  // Each chunk is a hex size line, CRLF, the data and a CRLF, e.g. "5\r\nhello\r\n0\r\n\r\n"
  // yields "hello"; a size of 0 ends decoding and any trailers are ignored.
  if (lower(r.header("transfer-encoding")) == "chunked") {
    std::string out, b = r.body;
    size_t p = 0;
    while (p < b.size()) {
      size_t e = b.find("\r\n", p);
      if (e == std::string::npos) break;
      // stoul stops at the first non-hex character, so anything after the digits on the size line
      // is skipped.
      size_t n = std::stoul(b.substr(p, e - p), nullptr, 16);
      if (n == 0) break;
      out += b.substr(e + 2, n);
      // Moves past the size line, the n data bytes and the CRLF after them.
      p = e + 2 + n + 2;
    }
    r.body = out;
  }
  return r;
}

// A request with "Connection: close" and the extra header lines (each ending in
// "\r\n").
inline Response request(int port, const std::string& method, const std::string& target,
                        const std::string& extraHeaders = "") {
  // Connection: close makes the server end the connection after its answer, which rawRequest needs
  // in order to stop reading.
  return rawRequest(port, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                              extraHeaders + "Connection: close\r\n\r\n");
}

inline Response get(int port, const std::string& target, const std::string& extraHeaders = "") {
  return request(port, "GET", target, extraHeaders);
}

}  // namespace vesk::webtest
