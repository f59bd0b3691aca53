// Which proxy an outbound post takes, and posts through a loopback proxy stand-in
// that records what reached it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/curl.h"
#include "notifier/notifier.h"
#include "support/ports.h"
#include "support/robot_receiver.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;

// proxyRoute takes the URL, the notify proxy setting and an environment lookup, and returns the
// proxy plus the no-proxy list; the lookup is a lambda, so the cases never touch the real
// environment.
TEST(ProxyRoute, EnvironmentSettingAndLoopback) {
  // These loopback names are appended to every no-proxy list, and are the whole list when nothing
  // else applies.
  const std::string always = "localhost,127.0.0.1,::1";
  struct Case {
    const char* name;
    std::string url, setting;
    std::map<std::string, std::string> env;
    std::string proxy, noProxy;
  };
  // Order shown by the cases: the scheme's own variable in lower case, then upper case (except
  // upper-case HTTP_PROXY), then all_proxy; an empty value counts as unset; a trimmed setting
  // overrides the environment; "direct" or "none" in any case means no proxy and only the loopback
  // list.
  std::vector<Case> cases = {
      {"no environment", "https://oapi.example/robot", "", {}, "", always},
      {"https takes https_proxy",
       "https://oapi.example/robot",
       "",
       {{"https_proxy", "http://p1:3128"}, {"http_proxy", "http://p2:3128"}},
       "http://p1:3128",
       always},
      {"http takes http_proxy",
       "http://hook.example/x",
       "",
       {{"https_proxy", "http://p1:3128"}, {"http_proxy", "http://p2:3128"}},
       "http://p2:3128",
       always},
      {"scheme in capitals",
       "HTTPS://oapi.example/",
       "",
       {{"https_proxy", "p1:1"}},
       "p1:1",
       always},
      {"upper-case names", "https://oapi.example/", "", {{"HTTPS_PROXY", "p3:1"}}, "p3:1", always},
      {"lower case first",
       "http://h.example/",
       "",
       {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:1"}},
       "low:1",
       always},
      // A CGI program's HTTP_PROXY holds the client's "Proxy:" header.
      {"HTTP_PROXY in capitals is ignored",
       "http://h.example/",
       "",
       {{"HTTP_PROXY", "up:1"}},
       "",
       always},
      {"HTTP_PROXY does not hide all_proxy",
       "http://h.example/",
       "",
       {{"HTTP_PROXY", "up:1"}, {"all_proxy", "all:1"}},
       "all:1",
       always},
      {"all_proxy last", "https://h.example/", "", {{"ALL_PROXY", "all:1"}}, "all:1", always},
      {"empty variable is unset",
       "https://h.example/",
       "",
       {{"https_proxy", ""}, {"HTTPS_PROXY", "up:1"}},
       "up:1",
       always},
      {"no_proxy joins loopback",
       "https://h.example/",
       "",
       {{"https_proxy", "p:1"}, {"no_proxy", ".corp, am.internal"}},
       "p:1",
       ".corp, am.internal," + always},
      {"no_proxy star alone", "https://h.example/", "", {{"NO_PROXY", " * "}}, "", "*"},
      {"setting names the proxy",
       "https://h.example/",
       " http://cfg:8080 ",
       {{"https_proxy", "env:1"}, {"no_proxy", ".corp"}},
       "http://cfg:8080",
       ".corp," + always},
      {"direct", "https://h.example/", "direct", {{"https_proxy", "env:1"}}, "", always},
      {"none in capitals",
       "https://h.example/",
       "NONE",
       {{"https_proxy", "env:1"}, {"no_proxy", ".corp"}},
       "",
       always},
  };
  // Every loopback form goes straight, whatever the environment or the setting says.
  for (const char* url :
       {"http://127.0.0.1:9/x", "http://127.0.0.2/x", "http://127.255.255.254/", "http://127.1/",
        "http://0x7f000001/", "https://[::1]:8443/", "http://[::ffff:127.0.0.1]/",
        "http://[::FFFF:127.9.0.1]:80/", "http://user:pw@localhost:81/", "http://LOCALHOST/",
        "http://api.localhost/"}) {
    // Each loopback URL is tried twice, with proxies in the environment and with a proxy setting;
    // both times it goes straight.
    cases.push_back({url, url, "", {{"http_proxy", "p:1"}, {"https_proxy", "p:1"}}, "", always});
    cases.push_back({url, url, "http://cfg:8080", {}, "", always});
  }
  // Near misses are not loopback.
  for (const char* url : {"http://128.0.0.1/", "http://[::2]/", "http://[::ffff:128.0.0.1]/",
                          "http://127.0.0.1.example/", "http://localhost.example/",
                          "http://127.0.0.1@proxy.example/"})
    cases.push_back({url, url, "", {{"http_proxy", "p:1"}}, "p:1", always});
  // Returns nullptr for names absent from the case, the same as getenv for an unset variable.
  for (const auto& c : cases) {
    auto env = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    base::ProxyRoute r = base::proxyRoute(c.url, c.setting, env);
    EXPECT_EQ(r.proxy, c.proxy) << c.name;
    EXPECT_EQ(r.noProxy, c.noProxy) << c.name;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // All eight names are saved and unset first, so the machine's own proxy variables cannot leak
  // into a case; then the case's values are set.
  explicit ScopedEnv(std::map<std::string, std::string> vars) {
    for (const char* n : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const char* v = ::getenv(n);
      // The optional separates an unset variable from one set to an empty string, so the
      // destructor restores either exactly.
      saved_[n] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(n);
    }
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxiedPosts, ReachTheServerThroughTheChosenProxy) {
  RobotReceiver proxy;  // answers like a robot, so a proxied post succeeds
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // Nothing listens at the target: only the proxy can answer for it. Loopback is
  // never proxied; 0.0.0.0 is not loopback, and reached straight it refuses at once.
  std::string target =
      "http://0.0.0.0:" + std::to_string(testing::unusedLoopbackPort()) + "/robot?key=K";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string setting;
    bool viaProxy;
    std::string url = "";  // the target when not the default
  } cases[] = {
      {"http_proxy", {{"http_proxy", proxyURL}}, "", true},
      {"HTTP_PROXY is ignored", {{"HTTP_PROXY", proxyURL}}, "", false},
      {"notify.proxy", {}, proxyURL, true},
      {"direct despite the environment", {{"http_proxy", proxyURL}}, "direct", false},
      {"no_proxy names the host", {{"http_proxy", proxyURL}, {"no_proxy", "0.0.0.0"}}, "", false},
      {"loopback despite the environment",
       {{"http_proxy", proxyURL}},
       "",
       false,
       "http://127.0.0.2:" + std::to_string(testing::unusedLoopbackPort()) + "/robot"},
      {"loopback despite the setting",
       {},
       proxyURL,
       false,
       "http://[::ffff:127.0.0.1]:" + std::to_string(testing::unusedLoopbackPort()) + "/robot"},
      {"no environment", {}, "", false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    size_t before = proxy.requests().size();
    // The third argument carries the notify proxy setting; an empty url field means the default
    // target.
    Reply r = SendWecom(c.url.empty() ? target : c.url, "m", {c.setting});
    EXPECT_EQ(r.ok(), c.viaProxy) << c.name << ": " << textOf(r);
    auto got = proxy.requests();
    // The proxy counts a request only when the post was routed through it.
    ASSERT_EQ(got.size(), before + (c.viaProxy ? 1 : 0)) << c.name;
    if (c.viaProxy) {
      EXPECT_EQ(got.back().method, "POST") << c.name;
      // A proxied plain-http post uses the absolute form, so the proxy sees the whole target URL,
      // query key included.
      EXPECT_EQ(got.back().path + "?" + got.back().query, target) << c.name;  // absolute form
      EXPECT_EQ(got.back().body, "{\"markdown\":{\"content\":\"m\"},\"msgtype\":\"markdown\"}");
    }
  }
}

TEST(ProxiedPosts, HTTPSTunnelsAndLoopbackStaysDirect) {
  RobotReceiver proxy;
  // The proxy refuses every tunnel with 403, so the https post fails but its CONNECT stays
  // recorded.
  proxy.answerDefault(RobotReceiver::Reply::Status(403, "tunnels refused"));
  std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
  // http_proxy points at a port with no listener, so any http post that went through it would
  // fail.
  ScopedEnv env(
      {{"https_proxy", proxyURL},
       {"http_proxy", "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort())}});

  // https goes through a CONNECT tunnel; the robot's path and key stay inside it.
  Reply r = SendWebhook("https://0.0.0.0:8443/hook?token=T0KEN", "{}");
  EXPECT_FALSE(r.ok());
  auto got = proxy.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "CONNECT");
  // CONNECT names only host and port; the path and token travel inside the tunnel.
  EXPECT_EQ(got[0].path, "0.0.0.0:8443");
  EXPECT_EQ(textOf(r).find("T0KEN"), std::string::npos) << textOf(r);

  // A receiver on 127.0.0.1 is reached directly although the http proxy is dead.
  RobotReceiver local;
  EXPECT_TRUE(SendWebhook(local.url("/hook"), "{}").ok());
  // Loopback goes direct both with the environment alone and with an explicit proxy setting.
  EXPECT_TRUE(SendWebhook(local.url("/hook"), "{}", {proxyURL}).ok());
  EXPECT_EQ(local.requests().size(), 2u);
  // The proxy still has only the one CONNECT from above.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace vesk::notifier
