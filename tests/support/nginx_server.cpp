/*
 * Starts a real nginx from a generated config in a test directory, listening on a free loopback
 * port. Start waits until nginx accepts connections. Get then returns the status of a plain
 * HTTP/1.0 request, and Reopen runs nginx -s reopen against the same config. The destructor stops
 * the master. The access log uses a "timed" format that ends with $request_time.
 */
#include "support/nginx_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace vesk::testing {

namespace {

// Returns 0 when no socket can be made or bound. The probe socket is closed before nginx binds the
// port.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// Serves both as the readiness probe in Start and as the connection for Get. Returns -1 on
// failure.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs argv with stdout/stderr into logFile; returns the pid, or -1.
int spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The child appends stdout and stderr to logFile and reads stdin from /dev/null. execvp searches
  // PATH, and exit code 127 marks a failed exec. A failed fork returns -1 to the caller.
  int pid = ::fork();
  if (pid == 0) {
    int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const std::string& dir, std::string* error) {
  std::unique_ptr<NginxServer> s(new NginxServer);
  s->dir_ = dir;
  s->conf_ = dir + "/nginx.conf";
  s->accessLog_ = dir + "/access.log";
  s->port_ = freePort();
  if (s->port_ == 0) {
    *error = "no free loopback port";
    return nullptr;
  }
  ::mkdir((dir + "/temp").c_str(), 0755);
  std::ofstream conf(s->conf_);
  // As root the workers would run as nobody and could not reopen logs here.
  if (::geteuid() == 0) conf << "user root;\n";
  // "daemon off" keeps the master in the foreground, so the spawned pid is the master and waitpid
  // sees it exit. The four locations answer 200 with "ok", 404, 500 and 301.
  conf << "daemon off;\n"
       << "worker_processes 1;\n"
       << "pid " << dir << "/nginx.pid;\n"
       << "error_log " << dir << "/error.log notice;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n"
       << "  log_format timed '$remote_addr - $remote_user [$time_local] \"$request\" $status "
          "$body_bytes_sent \"$http_referer\" \"$http_user_agent\" $request_time';\n"
       << "  client_body_temp_path " << dir << "/temp/body;\n"
       << "  proxy_temp_path " << dir << "/temp/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/temp/fastcgi;\n"
       << "  uwsgi_temp_path " << dir << "/temp/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/temp/scgi;\n"
       << "  server {\n"
       << "    listen 127.0.0.1:" << s->port_ << ";\n"
       << "    access_log " << s->accessLog_ << " timed;\n"
       << "    location / { return 200 \"ok\\n\"; }\n"
       << "    location /missing { return 404; }\n"
       << "    location /boom { return 500; }\n"
       << "    location /moved { return 301 /; }\n"
       << "  }\n"
       << "}\n";
  conf.close();
  s->pid_ =
      spawn({"nginx", "-p", dir, "-c", s->conf_, "-e", dir + "/error.log"}, dir + "/nginx.out");
  if (s->pid_ < 0) {
    *error = "fork failed";
    return nullptr;
  }
  // Checks every 20 ms for up to 15 s. An early exit reports nginx.out in *error, while the first
  // accepted connection means nginx is ready.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
      s->pid_ = -1;
      std::ifstream out(dir + "/nginx.out");
      std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      *error = "nginx exited: " + text;
      return nullptr;
    }
    int fd = connectTo(s->port_);
    if (fd >= 0) {
      ::close(fd);
      return s;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "nginx did not listen";
  return nullptr;
}

// After SIGTERM it waits up to 500 × 20 ms = 10 s, then sends SIGKILL and waits without a limit.
// pid_ is -1 after a failed start, so nothing is signalled.
NginxServer::~NginxServer() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);  // fast shutdown: the master ends its workers
  for (int i = 0; i < 500; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

// HTTP/1.0 lets the server close after replying, so reading stops at EOF. "HTTP/1.1 404 Not Found"
// gives 404.
int NginxServer::Get(const std::string& path) const {
  int fd = connectTo(port_);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.0\r\nHost: localhost\r\nUser-Agent: vesk-test\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return -1;
  }
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // "HTTP/1.1 200 OK"
  size_t sp = resp.find(' ');
  // At least three characters must follow the first space. A failed connect, a short send and an
  // empty reply all give -1.
  if (sp == std::string::npos || resp.size() < sp + 4) return -1;
  return std::atoi(resp.substr(sp + 1, 3).c_str());
}

// The same prefix and config let the reopen command find nginx.pid and signal the running master.
// Only an exit status of 0 counts as success.
bool NginxServer::Reopen() const {
  int pid = spawn({"nginx", "-p", dir_, "-c", conf_, "-e", dir_ + "/error.log", "-s", "reopen"},
                  dir_ + "/nginx.out");
  if (pid < 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace vesk::testing
