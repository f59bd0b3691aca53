#pragma once

// The request and answer the console handlers see: plain values filled in and
// sent by the server (server.cpp), independent of the HTTP library under it.
// A Request is read-only to handlers; a Response belongs to one handler call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::web {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string path;  // percent-decoded, without the query
  Fields query;      // decoded, in the order sent
  Fields headers;    // names as sent
  std::string body;
  std::string match;  // the part of the path after a prefix route ("/assets/")
  std::string peer;   // who sent it, as connections and logins are counted (peerKey)

  // The first header of that name (case-insensitive), "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// An open file sent as an answer's body, read from its descriptor as the client
// takes it; closed with the last copy.
struct FileBody {
  FileBody(int fd, uint64_t size) : fd(fd), size(size) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;
  const int fd;
  const uint64_t size;  // the bytes sent, from offset 0
};

struct Response {
  int status = -1;  // -1: nothing written yet
  Fields headers;
  std::string body;
  std::shared_ptr<const FileBody> file;  // when set, the body instead of `body`

  // Replaces any header of that name (case-insensitive).
  void set_header(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
};

}  // namespace vesk::web
