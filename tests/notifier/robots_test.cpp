// The robot and webhook channels against a loopback receiver that answers like a robot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "logging/capture.h"
#include "notifier/notifier.h"
#include "notifier/split.h"
#include "support/loopback_http.h"
#include "support/ports.h"
#include "support/robot_receiver.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;
using Reply = RobotReceiver::Reply;
using namespace std::chrono_literals;

TEST(Dingtalk, PostsMarkdownUnchangedUrlWithoutSecret) {
  RobotReceiver rx;
  vesk::Reply r =
      SendDingtalk(rx.url("/robot/send?access_token=T1"), "", "vesk 告警", "a<b & c\n- x");
  EXPECT_TRUE(r.ok()) << textOf(r);
  EXPECT_EQ(textOf(r), "{\"errcode\":0,\"errmsg\":\"ok\"}");
  auto got = rx.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/robot/send");
  EXPECT_EQ(got[0].query, "access_token=T1");
  EXPECT_EQ(got[0].headers["content-type"], "application/json");
  EXPECT_EQ(got[0].body,
            "{\"markdown\":{\"text\":\"a\\u003cb \\u0026 c\\n- x\",\"title\":\"vesk 告警\"},"
            "\"msgtype\":\"markdown\"}");
}

TEST(Dingtalk, SignedUrlCarriesTimestampAndRecomputableSignature) {
  RobotReceiver rx;
  const std::string secret = "SEC0123456789abcdef";
  struct Case {
    std::string webhook;
    std::string queryPrefix;
  } cases[] = {{rx.url("/send"), ""}, {rx.url("/send?access_token=T2"), "access_token=T2&"}};
  for (const auto& c : cases) {
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    ASSERT_TRUE(SendDingtalk(c.webhook, secret, "t", "x").ok());
    auto req = rx.requests().back();
    // rfind with position 0 is a prefix test. The timestamp follows any existing query, joined
    // with &.
    ASSERT_EQ(req.query.rfind(c.queryPrefix + "timestamp=", 0), 0u) << req.query;
    std::string ts = testing::queryValue(req.query, "timestamp");
    // The timestamp is in milliseconds since the epoch and must fall within a minute after the
    // post began.
    long long when = std::stoll(ts);
    EXPECT_GE(when, before);
    EXPECT_LT(when, before + 60000);
    // This assumes sign is the last query parameter.
    std::string rawSign = req.query.substr(req.query.find("&sign=") + 6);
    EXPECT_EQ(rawSign.find_first_of("+/="), std::string::npos) << rawSign;
    EXPECT_NE(rawSign.find("%3D"), std::string::npos) << rawSign;  // the padding, escaped
    // The signature is base64 of HMAC-SHA256 keyed by the secret over "timestamp\nsecret",
    // URL-escaped so that no raw +, / or = remains.
    EXPECT_EQ(testing::queryUnescape(rawSign),
              base::base64(base::hmacSha256(secret, ts + "\n" + secret)));
  }
}

// Markdown beyond a robot's limit: one post per part, in order, each within the
// limit; the DingTalk title carries the count too.
TEST(Robots, LongMarkdownGoesOutInNumberedParts) {
  RobotReceiver rx;
  std::string text = "## [vesk] 疑似恶意程序/挖矿 · web-1";
  // The text grows to about 10,000 bytes, which is three WeCom parts.
  for (int i = 0; text.size() < 10000; ++i) text += "\n- [high|file] 矿工-" + std::to_string(i);
  ASSERT_TRUE(SendWecom(rx.url("/wecom"), text).ok());
  auto got = rx.requests();
  ASSERT_EQ(got.size(), 3u);
  std::string joined;
  for (size_t k = 0; k < got.size(); ++k) {
    auto body = nlohmann::json::parse(got[k].body);
    std::string content = body["markdown"]["content"];
    EXPECT_LE(content.size(), kWecomMarkdownLimit);
    std::string first = content.substr(0, content.find('\n'));
    EXPECT_EQ(first, "## [vesk] 疑似恶意程序/挖矿 · web-1 (" + std::to_string(k + 1) + "/3)");
    // Dropping each part's numbered heading and joining the rest must give back the text after its
    // first line.
    joined += content.substr(first.size());
  }
  EXPECT_EQ(joined, text.substr(text.find('\n')));

  // DingTalk's limit holds the same text in one message.
  ASSERT_TRUE(SendDingtalk(rx.url("/ding"), "", "vesk 告警", text).ok());
  EXPECT_EQ(nlohmann::json::parse(rx.requests().back().body)["markdown"]["text"], text);
  std::string huge = text;
  while (huge.size() < 30000) huge += text.substr(text.find('\n'));
  size_t before = rx.requests().size();
  ASSERT_TRUE(SendDingtalk(rx.url("/ding"), "", "vesk 告警", huge).ok());
  got = rx.requests();
  ASSERT_EQ(got.size(), before + 2);
  EXPECT_EQ(nlohmann::json::parse(got[before].body)["markdown"]["title"], "vesk 告警 (1/2)");
  EXPECT_EQ(nlohmann::json::parse(got[before + 1].body)["markdown"]["title"], "vesk 告警 (2/2)");

  // A part the robot rejects ends the call; the first keeps the robot's reason.
  rx.answer("/bad", Reply::Status(200, "{\"errcode\":40058,\"errmsg\":\"too long\"}"));
  before = rx.requests().size();
  vesk::Reply r = SendWecom(rx.url("/bad"), text);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(textOf(r), "{\"errcode\":40058,\"errmsg\":\"too long\"}");
  // Only one request goes out, because the rejected first part ends the call. Its reason is the
  // robot's body with no prefix.
  EXPECT_EQ(rx.requests().size(), before + 1);
  // A later part names itself: this robot fails from its second post on.
  std::atomic<int> posts{0};
  testing::LoopbackHTTP flaky([&](const std::string&) {
    testing::LoopbackHTTP::Reply a;
    // The first post succeeds and every later one gets a 500.
    a.status = posts++ == 0 ? 200 : 500;
    a.body = a.status == 200 ? "{\"errcode\":0}" : "busy";
    return a;
  });
  r = SendWecom(flaky.url("/w"), text);
  // A failing later part's reason is prefixed with its number. Two posts show that part 3 is never
  // sent.
  EXPECT_EQ(textOf(r), "part 2/3: HTTP 500: busy");
  EXPECT_EQ(posts.load(), 2);
}

// A robot reply counts as ok only when the body is JSON with a numeric errcode of 0. Otherwise the
// reason is the body, or "HTTP <status>: <body>" when the status is not 200. A webhook is ok on
// any 2xx, whatever the body. A redirect or a server error fails both.
TEST(Robots, ReplyRules) {
  RobotReceiver rx;
  struct Case {
    const char* name;
    RobotReceiver::Reply reply;
    bool robotOK;
    std::string robotMsg;
    bool webhookOK;
    std::string webhookMsg;
  } cases[] = {
      {"errcode 0", Reply::Status(200, "{\"errcode\":0,\"errmsg\":\"ok\"}"), true,
       "{\"errcode\":0,\"errmsg\":\"ok\"}", true, "{\"errcode\":0,\"errmsg\":\"ok\"}"},
      {"errcode set", Reply::Status(200, "{\"errcode\":310000,\"errmsg\":\"sign not match\"}"),
       false, "{\"errcode\":310000,\"errmsg\":\"sign not match\"}", true,
       "{\"errcode\":310000,\"errmsg\":\"sign not match\"}"},
      {"not JSON", Reply::Status(200, "<html>ok</html>"), false, "<html>ok</html>", true,
       "<html>ok</html>"},
      {"errcode as text", Reply::Status(200, "{\"errcode\":\"0\"}"), false, "{\"errcode\":\"0\"}",
       true, "{\"errcode\":\"0\"}"},
      {"no content", Reply::Status(204, ""), false, "HTTP 204: ", true, ""},
      {"redirect", Reply::Status(302, "moved", "/elsewhere"), false, "HTTP 302: moved", false,
       "HTTP 302: moved"},
      {"server error", Reply::Status(500, "boom"), false, "HTTP 500: boom", false,
       "HTTP 500: boom"},
  };
  for (const auto& c : cases) {
    rx.answer("/r", c.reply);
    vesk::Reply robot = SendWecom(rx.url("/r"), "m");
    EXPECT_EQ(robot.ok(), c.robotOK) << c.name;
    EXPECT_EQ(textOf(robot), c.robotMsg) << c.name;
    vesk::Reply hook = SendWebhook(rx.url("/r"), "{\"a\":1}");
    EXPECT_EQ(hook.ok(), c.webhookOK) << c.name;
    EXPECT_EQ(textOf(hook), c.webhookMsg) << c.name;
  }
  for (const auto& req : rx.requests()) EXPECT_EQ(req.path, "/r");  // redirects not followed
  // Requests alternate between robot and webhook, so request 0 is the WeCom body and request 1 is
  // the webhook JSON posted verbatim.
  EXPECT_EQ(rx.requests().front().body,
            "{\"markdown\":{\"content\":\"m\"},\"msgtype\":\"markdown\"}");
  EXPECT_EQ(rx.requests()[1].body, "{\"a\":1}");
}

TEST(Robots, TransportFailuresAreReasonsWithoutSecrets) {
  RobotReceiver rx;
  rx.answer("/hang", Reply::Hang());
  rx.answer("/stall", Reply::Stall("{\"errcode\":0,\"errmsg\":\"ok\"}"));
  // Nothing listens on this port, so a connection to it is refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());

  EXPECT_EQ(textOf(SendWebhook("", "{}")), "webhook url 为空");
  EXPECT_FALSE(SendWebhook("", "{}").ok());
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"empty", ""},
      {"malformed", "http://[::1"},
      {"not http", "file:///etc/hostname"},
      {"refused", closed + "/robot/send?access_token=TOKEN123"},
      {"hangs", rx.url("/hang")},
      {"body breaks off", rx.url("/stall")},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    // Every case must fail within 5s under a 500ms timeout, with a reason that is never empty and
    // never repeats the access token from the URL.
    vesk::Reply r = postJSON(c.url, "{}", 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_FALSE(textOf(r).empty()) << c.name;
    EXPECT_EQ(textOf(r).find("TOKEN123"), std::string::npos) << textOf(r);
  }
  // A signed post that fails names neither the secret nor the signature.
  vesk::Reply r = SendDingtalk(closed + "/send?access_token=TOKEN123", "TopSecret", "t", "x");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(textOf(r).find("TopSecret"), std::string::npos) << textOf(r);
  EXPECT_EQ(textOf(r).find("sign="), std::string::npos) << textOf(r);
  EXPECT_EQ(textOf(r).find("TOKEN123"), std::string::npos) << textOf(r);
}

}  // namespace
}  // namespace vesk::notifier
