// The server itself: authentication on every path, the console files, unrouted
// requests, listen failures and resilience against bad clients.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "logging/capture.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/throttle.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

using webtest::Running;

// Returns a whole Authorization header line, since the result is passed straight as extra headers.
std::string basic(const std::string& userPass) { return webtest::basicAuth(userPass); }

TEST(SafeName, AcceptsOnePathComponentOnly) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"20240501-101500-process_cpu", true},
      {"repair.md", true},
      {"go-123-heap.pb.gz", true},
      {".hidden", true},
      {"", false},
      {"..", false},
      {"a..b", false},
      {"../etc", false},
      {"a/b", false},
      {"/etc/passwd", false},
      {"a\\b", false},
      {std::string("repair.md\0.svg", 14), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeName(c.name), c.ok) << c.name;
}

TEST(ParseBasicAuth, DecodesOnlyWellFormedHeaders) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, pass;
  } cases[] = {
      {"Basic " + base::base64("admin:s3cret"), true, "admin", "s3cret"},
      {"basic " + base::base64("admin:s3cret"), true, "admin", "s3cret"},
      {"Basic " + base::base64("admin:pa:ss"), true, "admin", "pa:ss"},
      {"Basic " + base::base64(":"), true, "", ""},
      {"Basic " + base::base64("adminnocolon"), false, "", ""},
      {"Bearer " + base::base64("admin:s3cret"), false, "", ""},
      {"Basic", false, "", ""},
      {"Basic !!!!", false, "", ""},
      {"Basic YWRtaW46czNjcmV0=", false, "", ""},  // bad padding
      {"Basic YWRtaW46czNjcmU", false, "", ""},    // padding missing
      {"Basic  " + base::base64("admin:s3cret"), false, "", ""},
  };
  for (const auto& c : cases) {
    auto got = parseBasicAuth(c.header);
    ASSERT_EQ(got.has_value(), c.ok) << c.header;
    if (got) {
      EXPECT_EQ(got->first, c.user);
      EXPECT_EQ(got->second, c.pass);
    }
  }
}

TEST(SplitHostPort, ParsesListenAddresses) {
  struct Case {
    std::string addr;
    bool ok;
    std::string host;
    int port;
  } cases[] = {
      {"127.0.0.1:8088", true, "127.0.0.1", 8088},
      {":9000", true, "0.0.0.0", 9000},
      {"[::1]:8088", true, "::1", 8088},
      {"localhost:0", true, "localhost", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:http", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"::1:8088", false, "", 0},
  };
  for (const auto& c : cases) {
    std::string host;
    // Starts at -1, so a call that never sets the port cannot pass for port 0.
    int port = -1;
    ASSERT_EQ(splitHostPort(c.addr, host, port), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
}

struct Target {
  std::string method, path;
};
// Every route plus a missing asset and an unknown path; the tests expect 401 on all of them, so
// authentication comes before routing and static files.
const std::vector<Target>& everyPath() {
  static const std::vector<Target> paths = {
      {"GET", "/"},
      {"GET", "/assets/app.js"},
      {"GET", "/assets/style.css"},
      {"GET", "/assets/missing.js"},
      {"GET", "/api/incidents"},
      {"GET", "/api/incident?dir=x"},
      {"GET", "/api/incident/file?dir=x&name=y"},
      {"GET", "/api/metrics/live"},
      {"GET", "/api/leaks"},
      {"GET", "/api/metrics/system"},
      {"GET", "/api/metrics/history"},
      {"GET", "/api/metrics/alerts"},
      {"GET", "/api/threats"},
      {"GET", "/api/threats/db"},
      {"GET", "/api/reports"},
      {"GET", "/api/report?date=2024-05-01&file=10.md"},
      {"POST", "/api/report/now"},
      {"GET", "/no/such/route"},
  };
  return paths;
}

// The request with exactly these header lines: no credentials of the fixture's.
webtest::Response send(const Running& r, const Target& t, const std::string& headers) {
  // A POST carries Content-Length: 0, so the server sees a complete request with no body.
  if (t.method == "POST")
    return webtest::request(r.port, "POST", t.path, headers + "Content-Length: 0\r\n");
  return webtest::get(r.port, t.path, headers);
}

TEST(BasicAuth, GuardsEveryPathAndRejectsEveryBadCredentialAlike) {
  testing::TempDir dir;
  Running auth = webtest::start(webtest::makeConfig(dir.path()));

  // None of these carries valid credentials: basic() yields whole header lines, the raw strings
  // bring their own CRLF, and the empty string sends no Authorization at all.
  const std::string bad[] = {
      "",
      basic("admin:s3creT"),   // wrong password, right length
      basic("admin:s3cret!"),  // right password, wrong length
      basic("admim:s3cret"),   // wrong user
      basic("admin"),          // no colon
      basic("admin:"),         // empty password
      "Authorization: Basic %%%\r\n",
      "Authorization: Bearer " + base::base64("admin:s3cret") + "\r\n",
      "Authorization: " + base::base64("admin:s3cret") + "\r\n",
  };
  std::string first;  // every refusal reads the same
  for (const auto& t : everyPath()) {
    // 18 paths times 9 bad headers give 162 refusals, each followed by a good login.
    for (const auto& h : bad) {
      auto r = send(auth, t, h);
      EXPECT_EQ(r.status, 401) << t.path << " with " << h;
      EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"vesk\"") << t.path;
      // The refusal names the config key of the username.
      EXPECT_NE(r.body.find("web.auth.username"), std::string::npos) << r.body;
      if (first.empty()) first = r.body;
      EXPECT_EQ(r.body, first) << t.path;
      // Correct credentials pass (and end the failures' count before the throttle).
      auto ok = send(auth, t, basic("admin:s3cret"));
      EXPECT_NE(ok.status, 401) << t.path;
      EXPECT_NE(ok.status, 429) << t.path;
      EXPECT_FALSE(ok.has("www-authenticate")) << t.path;
    }
  }
  // The scheme name is case-insensitive.
  auto lower =
      auth.get("/api/incidents", "Authorization: basic " + base::base64("admin:s3cret") + "\r\n");
  EXPECT_EQ(lower.status, 200);
}

// Five failed logins in a row from one peer: from then on that peer is refused
// with 429 for a delay, even with the right password, and the burst is logged
// once. After the delay the right password passes and the count starts again.
TEST(BasicAuth, FailedLoginsAreThrottledPerPeer) {
  testing::TempDir dir;
  logging::Capture log;
  Running r = webtest::start(webtest::makeConfig(dir.path()));
  const std::string wrong = basic("admin:guess");
  // kFreeFailures wrong tries, each still answered 401.
  for (int i = 0; i < LoginThrottle::kFreeFailures; i++)
    ASSERT_EQ(webtest::get(r.port, "/api/incidents", wrong).status, 401) << i;
  // The next request is refused with 429 and a Retry-After of 1, even with the right password.
  auto refused = webtest::get(r.port, "/api/incidents", r.auth);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_NE(refused.body.find("try again in 1 s"), std::string::npos) << refused.body;
  EXPECT_EQ(webtest::get(r.port, "/api/incidents", wrong).status, 429);
  std::vector<std::string> lines = log.lines();
  // The burst is logged exactly once, naming the peer as loopback uid 0.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("failed logins from loopback uid 0") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(lines);
  // Waits just past the 1-second delay.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(webtest::get(r.port, "/api/incidents", r.auth).status, 200);
  EXPECT_EQ(webtest::get(r.port, "/api/incidents", wrong).status, 401);  // a new count
}

TEST(LoginThrottle, DelaysDoubleAfterFiveFailuresAndEndWithTheBurst) {
  using std::chrono::seconds;
  LoginThrottle t;
  auto now = LoginThrottle::Clock::now();
  int failures = 0;
  std::vector<bool> started;
  // Failed returns true only on the call that starts a burst, the fifth failure, and stores the
  // running count in failures.
  for (int i = 0; i < 4; i++) started.push_back(t.Failed("a", now, failures));
  EXPECT_EQ(t.Wait("a", now), seconds(0));
  started.push_back(t.Failed("a", now, failures));  // the fifth
  EXPECT_EQ(started, (std::vector<bool>{false, false, false, false, true}));
  // After five failures the wait is 1 s, for peer a only.
  EXPECT_EQ(t.Wait("a", now), seconds(1));
  EXPECT_EQ(t.Wait("b", now), seconds(0));  // per peer
  // Each further failure, 61 s later so the previous wait has passed, doubles the wait from 2 up
  // to a cap of 60.
  const int64_t want[] = {2, 4, 8, 16, 32, 60, 60};
  for (int64_t w : want) {
    now += seconds(61);
    EXPECT_FALSE(t.Failed("a", now, failures));  // logged once per burst
    EXPECT_EQ(t.Wait("a", now), seconds(w));
  }
  // A quiet quarter of an hour ends the burst; so does a success.
  now += LoginThrottle::kBurstGap + seconds(1);
  EXPECT_FALSE(t.Failed("a", now, failures));
  // A gap longer than kBurstGap restarts the count at 1.
  EXPECT_EQ(failures, 1);
  for (int i = 0; i < 3; i++) t.Failed("a", now, failures);
  // Success resets the count as well: the next failure is number 1 and brings no wait.
  t.Succeeded("a");
  EXPECT_FALSE(t.Failed("a", now, failures));
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(t.Wait("a", now), seconds(0));
}

TEST(BasicAuth, WithoutConfiguredCredentialsNothingIsAccepted) {
  testing::TempDir dir;
  auto cfg = webtest::makeConfig(dir.path());
  // Authentication on, with an empty username and password.
  cfg->Web.Auth = {true, "", ""};
  logging::Capture log;
  Running r = webtest::start(cfg);
  EXPECT_TRUE(log.hasSubstring("web auth enabled without a username and password"));
  // Even headers that would match an empty username and password are refused.
  for (const auto& h : {std::string(), basic(":"), basic("admin:")})
    EXPECT_EQ(webtest::get(r.port, "/api/incidents", h).status, 401) << h;
}

TEST(Console, ServesTheEmbeddedFilesWithTheirTypes) {
  testing::TempDir dir;
  Running r = webtest::start(webtest::makeConfig(dir.path()));
  struct Case {
    std::string path;
    int status;
    std::string file;         // embedded file expected as body; "" for none
    std::string contentType;  // "" when not checked
  } cases[] = {
      {"/", 200, "index.html", "text/html; charset=utf-8"},
      {"/assets/app.js", 200, "app.js", "application/javascript; charset=utf-8"},
      {"/assets/style.css", 200, "style.css", "text/css; charset=utf-8"},
      {"/assets/index.html", 200, "index.html", ""},
      {"/assets/x.js", 404, "", ""},
      {"/assets/", 404, "", ""},
      {"/assets/..", 400, "", ""},
      {"/assets/%2e%2e", 400, "", ""},
      {"/assets/..%2fCMakeLists.txt", 400, "", ""},
      {"/assets/a/b.js", 400, "", ""},
      {"/assets/%2Fetc%2Fpasswd", 400, "", ""},
      {"/assets/" + std::string(6000, 'a') + ".js", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto res = r.get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (!c.file.empty()) {
      // The embedded file must not be empty, or the body check would pass by comparing two empty
      // strings.
      EXPECT_FALSE(embeddedFile(c.file).empty()) << c.file;
      EXPECT_EQ(res.body, std::string(embeddedFile(c.file))) << c.path;
    } else {
      EXPECT_EQ(res.body, "") << c.path;
    }
    if (!c.contentType.empty()) {
      EXPECT_EQ(res.header("content-type"), c.contentType) << c.path;
    }
  }
  // index.html under /assets/ carries none of the explicit console types.
  std::string ct = r.get("/assets/index.html").header("content-type");
  EXPECT_EQ(ct.find("html"), std::string::npos) << ct;
  // An unknown name gives a view whose data pointer is null.
  EXPECT_EQ(embeddedFile("nope.js").data(), nullptr);
}

TEST(Routes, UnroutedPathsAndMethodsGetAnEmpty404) {
  testing::TempDir dir;
  Running r = webtest::start(webtest::makeConfig(dir.path()));
  // Routes match method and path exactly: a GET of a POST route, a POST of a GET route, a trailing
  // slash, another method and /index.html are all unrouted.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/api/nope"},
                                                        {"GET", "/api/report/now"},
                                                        {"POST", "/"},
                                                        {"POST", "/api/incidents"},
                                                        {"DELETE", "/api/incidents"},
                                                        {"GET", "/api/incidents/"},
                                                        {"GET", "/index.html"}}) {
    auto res = webtest::request(r.port, method, path, r.auth + "Content-Length: 0\r\n");
    EXPECT_EQ(res.status, 404) << method << " " << path;
    EXPECT_EQ(res.body, "") << method << " " << path;
  }
}

TEST(Start, LogsTheAddressAndSurvivesListenFailures) {
  testing::TempDir dir;
  logging::Capture log;
  Running first = webtest::start(webtest::makeConfig(dir.path()));
  // Port 0 in the config asks for a free port; the log shows the address as configured.
  EXPECT_TRUE(log.has("[I] web server enabled at http://127.0.0.1:0"));

  auto taken = webtest::makeConfig(dir.path());
  // Listening on the first server's port makes Start fail with an error naming the address.
  taken->Web.Addr = "127.0.0.1:" + std::to_string(first.port);
  Server second(taken, {});
  auto err = second.Start();
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.error().find("listen on 127.0.0.1:" + std::to_string(first.port)),
            std::string::npos)
      << err.error();
  EXPECT_TRUE(log.hasSubstring("[E] web server: listen on 127.0.0.1:"));
  // A server that never listened reports port -1.
  EXPECT_EQ(second.Port(), -1);

  auto bad = webtest::makeConfig(dir.path());
  bad->Web.Addr = "no-port-here";
  Server third(bad, {});
  EXPECT_FALSE(third.Start().ok());
  EXPECT_TRUE(log.has("[E] web server: bad listen address \"no-port-here\""));

  // The first server is unaffected.
  EXPECT_EQ(first.get("/api/incidents").status, 200);
  first.server->Stop();
  // A second Stop is expected to return normally, and a stopped server reports -1 as well.
  first.server->Stop();
  EXPECT_EQ(first.server->Port(), -1);
}

// Opens a bare TCP connection to the loopback port and sends nothing; returns -1 when connect
// fails.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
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

TEST(Resilience, OversizedBodiesAndIdleClientsDoNotStopTheServer) {
  testing::TempDir dir;
  ServerOptions opts;
  // Two workers and a 1-second read time-out, so idle connections can outnumber the workers.
  opts.threads = 2;
  opts.readTimeoutSec = 1;
  Running r = webtest::start(webtest::makeConfig(dir.path()), {}, opts);

  // A body over the limit is refused without being read whole.
  auto big = webtest::rawRequest(r.port,
                                 "POST /api/report/now HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Content-Length: 10000000\r\n\r\n" +
                                     std::string(1000, 'x'));
  // A declared 10000000-byte body is refused with 413 after only 1000 bytes of it were sent.
  EXPECT_EQ(big.status, 413);

  // Header lines beyond the library's limit end that request only.
  auto longHeader = r.get("/api/incidents", "X-Long: " + std::string(20000, 'h') + "\r\n");
  EXPECT_NE(longHeader.status, 200);

  // More silent connections than workers: each is dropped after the read
  // time-out, and a real request is served after them.
  std::vector<int> idle;
  for (int i = 0; i < 4; i++) idle.push_back(connectLoopback(r.port));
  auto res = r.get("/api/incidents");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]");
  // The idle sockets are closed only here, so the server had to drop them on its own to answer the
  // real request.
  for (int fd : idle)
    if (fd >= 0) ::close(fd);
}

TEST(HostAllowed, NamesOnlyThisConsole) {
  config::Web local{true, "127.0.0.1:8088", {}, {"console.example"}, "", {}};
  config::Web named{true, "monitor.lan:8088", {}, {}, "", {}};
  config::Web every{true, ":8088", {}, {}, "", {}};
  struct Case {
    const config::Web* web;
    std::string host;
    bool ok;
  } cases[] = {
      {&local, "127.0.0.1:8088", true},
      {&local, "127.0.0.1", true},
      {&local, "localhost:8088", true},
      {&local, "LOCALHOST", true},
      {&local, "127.9.9.9:1", true},
      {&local, "[::1]:8088", true},
      {&local, "console.example:8088", true},
      {&local, "Console.Example", true},
      {&local, "evil.example:8088", false},
      {&local, "192.168.1.5:8088", false},
      {&local, "", false},
      {&local, "localhost.evil.example", false},
      {&named, "monitor.lan:8088", true},
      {&named, "evil.example", false},
      {&every, "192.168.1.5:8088", true},
      {&every, "[fe80::1]:8088", true},
      {&every, "evil.example:8088", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hostAllowed(c.host, *c.web), c.ok) << c.host;
}

TEST(SameOrigin, OnlyTheConsolesOwnOrigin) {
  struct Case {
    std::string origin, host;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8088", "127.0.0.1:8088", true},
      {"HTTP://localhost:8088", "localhost:8088", true},
      {"http://127.0.0.1:8089", "127.0.0.1:8088", false},
      {"https://127.0.0.1:8088", "127.0.0.1:8088", false},
      {"http://evil.example", "127.0.0.1:8088", false},
      {"null", "127.0.0.1:8088", false},
      {"http://", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrigin(c.origin, c.host), c.ok) << c.origin;
  EXPECT_TRUE(sameOrigin("https://127.0.0.1:8088", "127.0.0.1:8088", "https"));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:8088", "127.0.0.1:8088", "https"));
}

TEST(BrowserProtections, ForeignHostsAndCrossSitePostsGet403AndEveryAnswerIsGuarded) {
  testing::TempDir dir;
  dir.write("incidents/20240501-101500-system_cpu/flame.svg", "<svg><script>x</script></svg>");
  Running r = webtest::start(webtest::makeConfig(dir.path()));
  auto foreign = webtest::rawRequest(
      r.port, "GET / HTTP/1.1\r\nHost: rebound.example:8088\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body, "");
  EXPECT_EQ(r.post("/api/report/now", "Origin: http://evil.example\r\n").status, 403);
  EXPECT_EQ(r.post("/api/report/now", "Origin: http://127.0.0.1\r\n").status, 503);

  // The same protective headers are expected on pages, assets, API answers and 404s.
  for (const std::string path : {"/", "/assets/app.js", "/api/incidents", "/no/such"}) {
    auto res = r.get(path);
    EXPECT_EQ(res.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(res.header("x-frame-options"), "DENY") << path;
    EXPECT_NE(res.header("content-security-policy").find("script-src 'self'"), std::string::npos)
        << path;
  }
  auto svg = r.get("/api/incident/file?dir=20240501-101500-system_cpu&name=flame.svg");
  EXPECT_EQ(svg.status, 200);
  // Incident files get a sandbox policy, so a script inside an SVG cannot run as the console.
  EXPECT_EQ(svg.header("content-security-policy"), "sandbox");
}

TEST(Limits, HeadsAndBodiesAreBoundedInSizeAndTime) {
  testing::TempDir dir;
  ServerOptions opts;
  opts.requestDeadlineSec = 1;
  Running r = webtest::start(webtest::makeConfig(dir.path()), {}, opts);

  std::string many = "GET /api/incidents HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // 200 extra header lines trip the header limit and give 431.
  for (int i = 0; i < 200; i++) many += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_EQ(webtest::rawRequest(r.port, many + "Connection: close\r\n\r\n").status, 431);

  // A chunked body over the cap ends its connection unanswered; no handler sees it.
  std::string chunk(40000, 'b');
  // Two chunks of 0x9c40 = 40000 bytes each; the test expects no reply at all, so status stays 0.
  auto big =
      webtest::rawRequest(r.port, "POST /api/report/now HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.auth +
                                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                      "9c40\r\n" +
                                      chunk + "\r\n9c40\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_EQ(big.status, 0);

  // A head trickled faster than the idle time-out still ends at the deadline.
  int fd = connectLoopback(r.port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  (void)::send(fd, "GET / HTTP/1.1\r\nX: ", 19, MSG_NOSIGNAL);
  // One byte every 200 ms for up to 5 s; a failed send or an EOF from recv means the server has
  // closed.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    closed = ::send(fd, "a", 1, MSG_NOSIGNAL) < 0;
    char c;
    // MSG_DONTWAIT makes recv return at once when nothing has arrived, and only 0, meaning EOF,
    // counts as closed.
    closed = closed || ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  ::close(fd);
  EXPECT_TRUE(closed);
  // After dropping the slow client, the server still serves others.
  EXPECT_EQ(r.get("/api/incidents").status, 200);
}

TEST(Start, AnEmptyHostListensOnBothAddressFamilies) {
  testing::TempDir dir;
  auto cfg = webtest::makeConfig(dir.path());
  cfg->Web.Addr = ":0";
  Running r = webtest::start(cfg);
  EXPECT_EQ(r.get("/api/incidents").status, 200);
  // Connects over IPv6 loopback by hand, since the fixture's client speaks only IPv4.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(uint16_t(r.port));
  sa.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this machine";
  }
  std::string req =
      "GET /api/incidents HTTP/1.1\r\nHost: [::1]\r\n" + r.auth + "Connection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  char buf[64] = {};
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // More than 12 bytes are needed to compare the start of the status line.
  ASSERT_GT(::recv(fd, buf, sizeof buf - 1, 0), 12);
  ::close(fd);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
}

TEST(Limits, AKeptAliveConnectionEndsAfterItsRequestCount) {
  testing::TempDir dir;
  ServerOptions opts;
  opts.keepAliveMaxCount = 3;
  Running r = webtest::start(webtest::makeConfig(dir.path()), {}, opts);
  int fd = connectLoopback(r.port);
  ASSERT_GE(fd, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // No Connection header, so the connection stays open between requests.
  const std::string req = "GET /api/incidents HTTP/1.1\r\nHost: 127.0.0.1\r\n" + r.auth + "\r\n";
  std::string got;
  int answers = 0;
  for (int i = 0; i < 5; i++) {
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size())) break;
    char buf[4096];
    // One recv per answer; each answer here is small enough to be read in one call.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.assign(buf, size_t(n));
    answers++;
    // The server marks its last answer on the connection with Connection: close.
    if (got.find("Connection: close") != std::string::npos) break;
  }
  ::close(fd);
  // With keepAliveMaxCount at 3, the third answer closes the connection, and the fourth send or
  // recv fails.
  EXPECT_EQ(answers, 3);
  EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
}

}  // namespace
}  // namespace vesk::web
