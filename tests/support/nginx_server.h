#pragma once

#include <memory>
#include <string>

namespace vesk::testing {

// A private nginx on a loopback port, run in the foreground (daemon off) from its
// own prefix directory, writing the combined access log followed by
// $request_time. Stopped by its pid on destruction. Locations: "/" answers 200,
// "/missing" 404, "/boom" 500, "/moved" 301.
class NginxServer {
 public:
  // nullptr (with *error set) when nginx is missing or does not come up.
  static std::unique_ptr<NginxServer> Start(const std::string& dir, std::string* error);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  const std::string& accessLog() const { return accessLog_; }
  // One HTTP/1.0 GET; the status code, or -1 when the request failed.
  int Get(const std::string& path) const;
  // "nginx -s reopen" on this instance; true when the command succeeded.
  bool Reopen() const;

 private:
  NginxServer() = default;
  std::string dir_, conf_, accessLog_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace vesk::testing
