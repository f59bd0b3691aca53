// Who may read what through the console, and how much of the daemon a client can
// hold: a console without authentication, evidence streamed with a limit per
// request, slow readers, connections counted per local user, and TLS.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "command/runner.h"
#include "logging/capture.h"
#include "samples/stores.h"
#include "support/as_nobody.h"
#include "web/peer.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

using webtest::Running;

const char* kIncident = "20240501-101500-system_cpu";

std::shared_ptr<config::Config> withoutAuth(const std::string& logDir) {
  auto cfg = webtest::makeConfig(logDir);
  cfg->Web.Auth = {};
  return cfg;
}

// What a local user gets from a console without authentication: the page and the
// machine overview; for everything that holds another user's data a 403 that says
// how to turn authentication on.
TEST(Access, WithoutAuthenticationOnlyTheMachineOverviewIsServed) {
  testing::TempDir dir;
  dir.write(std::string("incidents/") + kIncident + "/meta.jsonl", "{}\n");
  dir.write(std::string("incidents/") + kIncident + "/gdb.txt",
            "#0 check_password (pw=\"hunter2\")");
  dir.write("reports/2024-05-01/10.md", "# report\n10.0.0.7\n");
  auto cfg = withoutAuth(dir.path());
  cfg->Services = {{"api", "cmdline", "api-server", {}}};
  Subsystems subs;
  subs.stats = samples::NewStatsStore(cfg);
  subs.stats->Record("api-server", "/usr/bin/api-server", 1.5, 2.25, 5);
  Running r = webtest::start(cfg, subs);
  ASSERT_TRUE(r.auth.empty());

  const std::string file = std::string("/api/incident/file?dir=") + kIncident + "&name=gdb.txt";
  struct Case {
    std::string method, path;
    bool open;
  } cases[] = {
      {"GET", "/", true},
      {"GET", "/assets/app.js", true},
      {"HEAD", "/api/status", true},
      {"GET", "/api/status", true},
      {"GET", "/api/metrics/live", true},
      {"GET", "/api/metrics/system", true},
      {"GET", "/api/metrics/history", true},
      {"GET", "/api/metrics/alerts", true},
      {"GET", file, false},
      {"GET", "/api/incidents", false},
      {"GET", std::string("/api/incident?dir=") + kIncident, false},
      {"GET", "/api/reports", false},
      {"GET", "/api/report?date=2024-05-01&file=10.md", false},
      {"POST", "/api/report/now", false},
      {"GET", "/api/notifications", false},
      {"GET", "/api/leaks", false},
      {"GET", "/api/threats", false},
      {"GET", "/api/threats/db", false},
      {"GET", "/metrics", false},
      {"GET", "/no/such/route", false},
  };
  for (const auto& c : cases) {
    auto res = webtest::request(r.port, c.method, c.path, "Content-Length: 0\r\n");
    if (c.open) {
      EXPECT_EQ(res.status, 200) << c.method << " " << c.path;
      continue;
    }
    EXPECT_EQ(res.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(res.header("x-vesk-refusal"), "authentication-off") << c.path;
    EXPECT_FALSE(res.has("www-authenticate")) << c.path;  // no dialog that cannot succeed
    EXPECT_NE(res.body.find("web.auth.enabled"), std::string::npos) << res.body;
    EXPECT_EQ(res.body.find("hunter2"), std::string::npos) << c.path;
  }
  // The overview's live series are the machine's alone.
  EXPECT_EQ(r.get("/api/metrics/live").body, R"({"services":{},"system":null})");

  // An unprivileged local user, as an attacker would try it.
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  std::string base = "http://127.0.0.1:" + std::to_string(r.port);
  auto curl = [&](const std::string& path) {
    return testing::runAsNobody({"curl", "-sf", "--max-time", "5", base + path});
  };
  EXPECT_EQ(curl("/api/status"), 0);
  EXPECT_EQ(curl(file), 22);  // curl's exit status for an HTTP error
  EXPECT_EQ(curl("/metrics"), 22);

  // With authentication on, the same user without the password gets nothing at all.
  Running guarded = webtest::start(webtest::makeConfig(dir.path()));
  base = "http://127.0.0.1:" + std::to_string(guarded.port);
  EXPECT_EQ(curl("/api/status"), 22);
  EXPECT_EQ(curl(file), 22);
  EXPECT_EQ(guarded.get(file).body, "#0 check_password (pw=\"hunter2\")");
}

void writeSized(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 16, 'e');
  for (size_t left = bytes; left > 0; left -= std::min(left, block.size()))
    out.write(block.data(), std::streamsize(std::min(left, block.size())));
}

// Evidence and reports are sent from their descriptors as the client reads them,
// up to a size per request; what is not a regular file is not sent.
TEST(Access, FilesAreStreamedWithALimitPerRequest) {
  testing::TempDir dir;
  std::string inc = dir.path() + "/incidents/" + kIncident;
  dir.write(std::string("incidents/") + kIncident + "/meta.jsonl", "{}\n");
  writeSized(inc + "/small.txt", 700 * 1024);
  writeSized(inc + "/big.txt", 3 << 20);
  writeSized(dir.path() + "/reports/2024-05-01/11.md", 2 << 20);
  ASSERT_EQ(::mkfifo((inc + "/fifo.txt").c_str(), 0600), 0);
  std::filesystem::create_symlink("/etc/passwd", inc + "/link.txt");
  std::filesystem::create_symlink(inc, dir.path() + "/incidents/linked");
  ServerOptions opts;
  opts.maxFileBytes = 1 << 20;
  auto cfg = webtest::makeConfig(dir.path());
  Subsystems subs;
  Running r = webtest::start(cfg, subs, opts);

  auto file = [&](const std::string& dirName, const std::string& name) {
    return r.get("/api/incident/file?dir=" + dirName + "&name=" + name);
  };
  auto small = file(kIncident, "small.txt");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, std::string(700 * 1024, 'e'));
  EXPECT_EQ(small.header("content-length"), std::to_string(700 * 1024));
  EXPECT_EQ(small.header("content-security-policy"), "sandbox");
  auto big = file(kIncident, "big.txt");
  EXPECT_EQ(big.status, 413);
  EXPECT_NE(big.body.find("1 MiB"), std::string::npos) << big.body;
  EXPECT_EQ(file(kIncident, "fifo.txt").status, 404);  // answered at once, not blocked
  EXPECT_EQ(file(kIncident, "link.txt").status, 404);
  EXPECT_EQ(file("linked", "small.txt").status, 404);
  // HEAD: the length without the body.
  auto head = webtest::request(
      r.port, "HEAD", std::string("/api/incident/file?dir=") + kIncident + "&name=small.txt",
      r.auth);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

int connectTo(int port, int receiveBuffer) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that asks for a large answer and does not read it loses its connection
// after the answer deadline, and one that keeps a connection busy loses it after
// the connection deadline; the server answers others meanwhile.
TEST(Access, SlowReadersAndLongConnectionsLoseTheirSlots) {
  testing::TempDir dir;
  std::string inc = dir.path() + "/incidents/" + kIncident;
  dir.write(std::string("incidents/") + kIncident + "/meta.jsonl", "{}\n");
  const size_t size = 48 << 20;
  writeSized(inc + "/perf.txt", size);
  ServerOptions opts;
  opts.answerDeadlineSec = 1;
  opts.connectionDeadlineSec = 3;
  opts.threads = 1;
  Running r = webtest::start(webtest::makeConfig(dir.path()), {}, opts);

  int fd = connectTo(r.port, 4096);
  ASSERT_GE(fd, 0);
  std::string req = std::string("GET /api/incident/file?dir=") + kIncident +
                    "&name=perf.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.auth + "\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(r.get("/api/status").status, 200);
  size_t got = 0;
  char buf[65536];
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got += size_t(n);
  ::close(fd);
  std::printf("a stalled reader got %zu of %zu bytes before it was cut off\n", got, size);
  EXPECT_LT(got, size);

  // Small requests on one kept-alive connection, one every 300 ms: each within
  // every per-request bound, the connection still ends at its deadline.
  opts.keepAliveMaxCount = 1000;
  Running k = webtest::start(webtest::makeConfig(dir.path()), {}, opts);
  fd = connectTo(k.port, 1 << 16);
  ASSERT_GE(fd, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string status = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + k.auth + "\r\n";
  int answers = 0;
  for (int i = 0; i < 40; i++) {
    if (::send(fd, status.data(), status.size(), MSG_NOSIGNAL) != ssize_t(status.size())) break;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
    answers++;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ::close(fd);
  EXPECT_GT(answers, 2);
  EXPECT_LT(answers, 40);
}

// A helper run as nobody: opens `count` connections to the port, each from its own
// loopback address, sends half a request head on each, waits, and exits with the
// number the server closed.
const char* kHolder = R"(
import socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
conns = []
for i in range(count):
    s = socket.socket()
    s.bind(("127.0.%d.%d" % (i // 200 + 1, i % 200 + 2), 0))
    s.connect(("127.0.0.1", port))
    s.sendall(b"GET / HTTP/1.1\r\nHost: 1")
    conns.append(s)
time.sleep(1.5)
closed = 0
for s in conns:
    s.setblocking(False)
    try:
        closed += s.recv(1) == b""
    except BlockingIOError:
        pass
    except OSError:
        closed += 1
sys.exit(closed)
)";

// A local user who binds many loopback addresses is still one peer: beyond its
// share its connections are closed, and another user's requests are served.
TEST(Access, ConnectionsAreCountedPerLocalUserAcrossLoopbackAddresses) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv to act as nobody";
  testing::TempDir dir;
  std::string script = dir.write("holder.py", kHolder);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(script.c_str(), 0644);
  ServerOptions opts;
  opts.maxConnectionsPerPeer = 4;
  opts.requestDeadlineSec = 30;
  Running r = webtest::start(webtest::makeConfig(dir.path()), {}, opts);
  int closed = -1;
  std::thread holder([&] {
    closed = testing::runAsNobody({"/usr/bin/python3", script, std::to_string(r.port), "10"});
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(r.get("/api/incidents").status, 200);  // root is a peer of its own
  holder.join();
  EXPECT_EQ(closed, 6);
}

// The key of a loopback peer names the user whose socket it is, whatever loopback
// address it came from.
TEST(PeerKey, LoopbackPeersAreKnownByTheirUser) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  timeval limit{10, 0};  // an accept that nobody connects to fails instead of waiting
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  socklen_t len = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  int port = ntohs(sa.sin_port);

  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.3.4.5", &from.sin_addr);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  int accepted = ::accept(listener, nullptr, nullptr);
  EXPECT_EQ(peerKey(accepted), "loopback uid " + std::to_string(::geteuid()));
  ::close(accepted);
  ::close(client);

  if (testing::canRunAsNobody()) {
    std::thread other([&] {
      testing::runAsNobody({"/usr/bin/python3", "-c",
                            "import socket,time; s=socket.create_connection(('127.0.0.1', " +
                                std::to_string(port) +
                                "), source_address=('127.0.0.9', 0)); time.sleep(1)"});
    });
    accepted = ::accept(listener, nullptr, nullptr);
    EXPECT_EQ(peerKey(accepted), "loopback uid 65534");
    ::close(accepted);
    other.join();
  }
  ::close(listener);
}

// A console with web.tls serves HTTPS only, with the certificate given; a key
// that other users can read is refused at start.
TEST(Access, TLSServesTheConsoleAndGuardsItsKey) {
  testing::TempDir dir;
  std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  auto made = command::runCore(
      command::seconds(60), "openssl",
      {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
       "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", cert});
  ASSERT_EQ(made.code, 0) << made.output;
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
  auto cfg = webtest::makeConfig(dir.path());
  cfg->Web.TLS = {cert, key};
  logging::Capture log;
  Running r = webtest::start(cfg);
  EXPECT_TRUE(log.has("[I] web server enabled at https://127.0.0.1:0"))
      << ::testing::PrintToString(log.lines());
  std::string url = "https://127.0.0.1:" + std::to_string(r.port) + "/api/incidents";
  auto ok = command::runCore(command::seconds(20), "curl",
                             {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert, "-u",
                              std::string(webtest::kUser) + ":" + webtest::kPassword, url});
  EXPECT_EQ(ok.output, "200");
  auto anonymous =
      command::runCore(command::seconds(20), "curl",
                       {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--cacert", cert, url});
  EXPECT_EQ(anonymous.output, "401");
  // Plain HTTP to the TLS port gets no answer.
  EXPECT_EQ(r.get("/api/incidents").status, 0);

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  Server open(cfg, {});
  auto err = open.Start();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().find("web.tls.key"), std::string::npos) << err.error();
}

}  // namespace
}  // namespace vesk::web
