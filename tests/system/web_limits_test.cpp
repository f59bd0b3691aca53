// The console of the built daemon under hostile clients: header and chunked
// floods, many slow connections of a local user, cross-site requests, and
// configurations that would open it to the network without credentials or send
// them in clear.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "command/runner.h"
#include "support/as_nobody.h"
#include "support/daemon_binary.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "web/http_client.h"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;

// Matches the username and password in Console's config; a request carrying this header is
// authenticated.
const std::string kAuth = "Authorization: Basic " + base::base64("admin:s3cret") + "\r\n";

// Runs the daemon with only the web console on a free loopback port, behind basic auth, and kills
// it when destroyed.
class Console {
 public:
  explicit Console(const testing::TempDir& dir) : port_(testing::unusedLoopbackPort()) {
    // The 101 percent thresholds can never be crossed, so no incidents occur during the tests.
    std::string cfg = dir.write(
        "vesk.yaml", "paths: {log_dir: " + dir.file("log") +
                         "}\nthresholds:\n  system: {cpu_percent: 101, mem_percent: 101}\n"
                         "  process: {cpu_percent: 101, mem_percent: 101}\n"
                         "web:\n  enabled: true\n  addr: 127.0.0.1:" +
                         std::to_string(port_) +
                         "\n  auth: {enabled: true, username: admin, password: s3cret}\n");
    std::string out = dir.file("out.txt");
    // In the child, stdout and stderr are both redirected to out.txt before exec; _exit(127) is
    // reached only if exec fails.
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(testing::daemonBinary().c_str(), "vesk", "-config", cfg.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Waits up to 10 s, in 50 ms steps, for an unauthenticated GET / to return 401, which shows
    // the server is listening and enforcing auth. After the deadline the constructor returns
    // anyway, and the test's own checks fail.
    auto end = Clock::now() + std::chrono::seconds(10);
    while (get("/").status != 401 && Clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // SIGKILL ends the daemon at once; waitpid then reaps it so no zombie is left.
  ~Console() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  webtest::Response get(const std::string& path, const std::string& headers = "") const {
    return webtest::get(port_, path, headers);
  }
  // VmRSS in KiB; atol skips the spaces after the label. Returns -1 when no such line is read, for
  // example once the process is gone.
  long rssKiB() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
  }

 private:
  int port_;
  pid_t pid_ = -1;
};

// Opens a TCP connection to the loopback console from a chosen local source address, or returns -1
// if connect fails. The 2 s send and receive timeouts keep a server that stops reading from
// blocking the caller.
int connectFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  // The source port stays 0, so binding takes only the address and the kernel picks the port.
  inet_pton(AF_INET, source, &src.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the head, then the filler again and again until the server stops
// taking it or the limit is reached; the bytes it took.
size_t flood(int port, const std::string& head, const std::string& filler, size_t limit) {
  int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) return 0;
  size_t sent = 0;
  std::string first = head + filler;
  // The first send carries head plus filler and every later one the filler alone. The loop stops
  // when send returns 0 or fails, including after the 2 s send timeout, or once sent reaches
  // limit. MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE.
  for (const std::string* chunk = &first; sent < limit; chunk = &filler) {
    ssize_t n = ::send(fd, chunk->data(), chunk->size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  ::close(fd);
  // Counts the bytes the kernel accepted, socket buffers included, not just what the server read.
  return sent;
}

// Twelve connections flood the console at once. Afterwards its resident size must have grown by
// under 4 MiB, the total bytes accepted must stay under 64 MiB, and it must still answer.
TEST(WebLimits, HeaderAndChunkedFloodsLeaveMemoryFlat) {
  testing::TempDir dir;
  Console c(dir);
  // Twenty warm-up requests let the console reach its steady size before the baseline is taken.
  for (int i = 0; i < 20; i++) ASSERT_EQ(c.get("/api/metrics/live", kAuth).status, 200);
  long before = c.rssKiB();
  ASSERT_GT(before, 0);

  // Eight streams of endless 8 KiB header lines without credentials, and four
  // authenticated chunked bodies of up to 100 MB each.
  const std::string headerLine = "X-Fill: " + std::string(8180, 'h') + "\r\n";
  std::string chunk(65536, 'b');
  char size[16];
  // The chunk-size line in hex: 65536 gives "10000\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
  // One chunk frame; repeating it builds a chunked body that never reaches the closing zero-size
  // chunk.
  const std::string chunked = size + chunk + "\r\n";
  std::atomic<size_t> taken{0};
  std::vector<std::thread> streams;
  // Eight unauthenticated header streams, each capped at 64 << 20 bytes = 64 MiB.
  for (int i = 0; i < 8; i++)
    streams.emplace_back([&] {
      taken += flood(c.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", headerLine, 64 << 20);
    });
  // Four authenticated chunked uploads, each capped at 100 << 20 = 104857600 bytes.
  for (int i = 0; i < 4; i++)
    streams.emplace_back([&] {
      taken += flood(c.port(),
                     "POST /api/report/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuth +
                         "Transfer-Encoding: chunked\r\n\r\n",
                     chunked, 100 << 20);
    });
  for (auto& t : streams) t.join();
  long after = c.rssKiB();
  std::printf("resident %ld KiB before, %ld KiB after; the server took %zu bytes\n", before, after,
              taken.load());
  EXPECT_LT(after - before, 4096) << "grew by more than 4 MiB";
  // The combined total must stay below the cap of a single header stream, so the server has to
  // stop reading every flood early.
  EXPECT_LT(taken.load(), size_t(64) << 20) << "floods are cut short, not read whole";
  // The console still serves an authenticated request after the floods.
  EXPECT_EQ(c.get("/api/incidents", kAuth).status, 200);
}

// Run as nobody: 64 connections, each from its own loopback address, each
// trickling its request head one byte every 300 ms for the given seconds.
const char* kTrickler = R"(
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
conns = []
for i in range(64):
    s = socket.socket()
    s.bind(("127.0.%d.%d" % (i // 200 + 1, i % 200 + 2), 0))
    s.connect(("127.0.0.1", port))
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 1")
    except OSError:
        pass
    conns.append(s)
end = time.time() + seconds
while time.time() < end:
    for s in conns:
        try:
            s.send(b"2")
        except OSError:
            pass
    time.sleep(0.3)
)";

TEST(WebLimits, SlowClientsDoNotStarveTheConsole) {
  // The trickler must run as a different local user than the test.
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  testing::TempDir dir;
  Console c(dir);
  std::string script = dir.write("trickle.py", kTrickler);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(script.c_str(), 0644);
  // A local user with 64 slow connections from as many loopback addresses: it
  // holds its own share of 32, not the console.
  std::thread slow([&] {
    // The script trickles for 4 s, covering the 1 s settle plus five requests of under 1 s each.
    testing::runAsNobody({"/usr/bin/python3", script, std::to_string(c.port()), "4"});
  });
  // Gives all 64 slow connections time to open before timing starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  // Each authenticated request must return 200 within one second while the slow connections are
  // still held.
  for (int i = 0; i < 5; i++) {
    auto start = Clock::now();
    auto res = c.get("/api/incidents", kAuth);
    auto took = Clock::now() - start;
    EXPECT_EQ(res.status, 200);
    EXPECT_LT(took, std::chrono::seconds(1));
  }
  slow.join();
}

// Without credentials the console returns 401, and with them 200. A POST with a foreign Origin or
// "null" is refused with 403, while a loopback Origin or none passes that check and gets 503.
// Every answer carries the three security headers.
TEST(WebLimits, CrossSiteRequestsAreRefused) {
  testing::TempDir dir;
  Console c(dir);
  // Content-Length 0 gives each POST an explicit empty body.
  std::string post = "Content-Length: 0\r\n" + kAuth;
  struct Case {
    std::string method, path, headers;
    int status;
  } cases[] = {
      {"GET", "/api/incidents", "", 401},
      {"GET", "/api/incidents", kAuth, 200},
      {"POST", "/api/report/now", post + "Origin: http://evil.example\r\n", 403},
      {"POST", "/api/report/now", post + "Origin: null\r\n", 403},
      {"POST", "/api/report/now", post + "Origin: http://127.0.0.1\r\n", 503},
      {"POST", "/api/report/now", post, 503},
  };
  for (const auto& k : cases) {
    auto res = webtest::request(c.port(), k.method, k.path, k.headers);
    EXPECT_EQ(res.status, k.status) << k.method << " " << k.path << " " << k.headers;
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(res.header("x-frame-options"), "DENY");
    EXPECT_NE(res.header("content-security-policy"), "");
  }
  // A rebound name: the browser sends the attacker's host name.
  auto foreign =
      webtest::rawRequest(c.port(), "GET /api/incidents HTTP/1.1\r\nHost: evil.example:8088\r\n" +
                                        kAuth + "Connection: close\r\n\r\n");
  // Valid credentials do not help when the Host header names another site.
  EXPECT_EQ(foreign.status, 403);
  // A POST without a body is answered at once, not after a read time-out.
  auto start = Clock::now();
  // This POST has neither a Content-Length nor a body.
  auto res = webtest::rawRequest(c.port(), "POST /api/report/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                               kAuth + "Connection: close\r\n\r\n");
  EXPECT_EQ(res.status, 503);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
}

// Each configuration must make the daemon exit with code 1 and name the offending key in its
// output: all-interfaces addresses without auth, an empty password or username, a non-loopback
// address without a TLS certificate, or a certificate without a key.
TEST(WebLimits, AnOpenConsoleOnTheNetworkDoesNotStart) {
  testing::TempDir dir;
  struct Case {
    std::string web;
    std::string has;
  } cases[] = {
      {"addr: 0.0.0.0:18088", "web.auth.enabled"},
      {"addr: \":18088\"", "web.auth.enabled"},
      {"addr: \"[::]:18088\"", "web.auth.enabled"},
      {"addr: 127.0.0.1:18088\n  auth: {enabled: true, username: admin, password: \"\"}",
       "web.auth.password"},
      {"addr: 127.0.0.1:18088\n  auth: {enabled: true, username: \"\", password: x}",
       "web.auth.username"},
      // The password would cross the network in clear.
      {"addr: 0.0.0.0:18088\n  auth: {enabled: true, username: admin, password: s3cret}",
       "web.tls.cert"},
      {"addr: 127.0.0.1:18088\n  tls: {cert: /etc/ssl/certs/x.pem}", "web.tls.key"},
  };
  // vesk.yaml in the same directory is overwritten for each case.
  for (const auto& k : cases) {
    std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + dir.file("log") +
                                                 "}\nweb:\n  enabled: true\n  " + k.web + "\n");
    // The 20 s limit bounds the run in case the daemon starts instead of refusing.
    auto r = command::runCore(command::seconds(20), testing::daemonBinary(), {"-config", cfg});
    EXPECT_EQ(r.code, 1) << k.web << "\n" << r.output;
    EXPECT_NE(r.output.find(k.has), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace vesk
