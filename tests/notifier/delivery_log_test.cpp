// The delivery log: bounded, newest first, the console's JSON form, no secrets.
#include "notifier/delivery_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "base/json.h"

namespace vesk::notifier {
namespace {

TEST(DeliveryLog, KeepsTheNewestUpToItsCapacityInTheConsolesForm) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  DeliveryLog log(3);
  for (int i = 1; i <= 5; i++) {
    log.Record({1700000000 + i, static_cast<uint64_t>(i), "threat", "wecom",
                i % 2 ? DeliveryState::Retrying : DeliveryState::Delivered, i, "vesk 告警",
                i % 2 ? "HTTP 502: <bad>" : ""});
  }
  log.SetDepth(4, 2);
  auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, 5u);
  EXPECT_EQ(entries[2].id, 3u);

  auto j = json::parse(log.ToJSON());
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["queue_depth"], 4);
  EXPECT_EQ((*j)["spooled"], 2);
  ASSERT_EQ((*j)["entries"].size(), 3u);
  EXPECT_EQ(log.ToJSON().rfind("{\"queue_depth\":4,\"spooled\":2,\"entries\":[{\"time\":", 0), 0u);
  const auto& e = (*j)["entries"][0];
  EXPECT_EQ(e["time"], "2023-11-14 22:13:25");
  EXPECT_EQ(e["id"], "5");
  EXPECT_EQ(e["source"], "threat");
  EXPECT_EQ(e["channel"], "wecom");
  EXPECT_EQ(e["state"], "retrying");
  EXPECT_EQ(e["attempt"], 5);
  EXPECT_EQ(e["title"], "vesk 告警");
  EXPECT_EQ(e["reason"], "HTTP 502: <bad>");
  EXPECT_EQ((*j)["entries"][1]["state"], "delivered");
  EXPECT_EQ((*j)["entries"][1]["reason"], "");
  // Keys in the order the console reads them.
  std::vector<std::string> keys;
  std::string text = log.ToJSON();
  size_t at = text.find("\"entries\":[{") + 12;
  std::string first = text.substr(at, text.find('}', at) - at);
  for (size_t p = 0; (p = first.find("\":", p)) != std::string::npos; p += 2) {
    size_t q = first.rfind('"', p - 1);
    keys.push_back(first.substr(q + 1, p - q - 1));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "id", "source", "channel", "state", "attempt",
                                            "title", "reason"}));
}

TEST(DeliveryLog, ReasonsLoseTokensPasswordsAndUserinfo) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTTP 404: no robot for https://oapi.example/robot/send?access_token=abc123&x=1",
       "HTTP 404: no robot for https://oapi.example/robot/send?access_token=***&x=1"},
      {"{\"errmsg\":\"invalid webhook url, hint: key=693a91f6-7xxx\"}",
       "{\"errmsg\":\"invalid webhook url, hint: key=***\"}"},
      {"sign=abc%2B&timestamp=1", "sign=***&timestamp=1"},
      {"proxy http://ops:s3cret@10.0.0.1:3128 refused", "proxy http://10.0.0.1:3128 refused"},
      {"Couldn't connect to server", "Couldn't connect to server"},
      {"?monkey=1&Token=abc def", "?monkey=1&Token=*** def"},  // whole names only
      {"HTTP 401: api_key=AKIA123 rejected", "HTTP 401: api_key=*** rejected"},
      {"echo: Authorization: Bearer eyJhbGciOi.x.y\r\nHost: h",
       "echo: Authorization: ***\r\nHost: h"},
      {"proxy-authorization:Basic YWxpY2U6cw==", "proxy-authorization: ***"},
      {"{\"headers\":{\"Authorization\":\"Basic YWxpY2U6cw==\"}}",
       "{\"headers\":{\"Authorization\":\"***\"}}"},
      {"token expired: bearer abc.def-ghi, retry", "token expired: bearer ***, retry"},
      {"HTTP 400: {\"password\": \"hun\\\"ter2\", \"user\":\"bob\"}",
       "HTTP 400: {\"password\": \"***\", \"user\":\"bob\"}"},
      {"{\"Secret\":\"s\",\"token\":12345,\"api_key\":\"k\"}",
       "{\"Secret\":\"***\",\"token\":\"***\",\"api_key\":\"***\"}"},
      // JSON quoted inside a JSON string, as a receiver echoing its input.
      {"{\"echo\":\"{\\\"password\\\":\\\"hunter2\\\"}\"}",
       "{\"echo\":\"{\\\"password\\\":\"***\"}\"}"},
      {"{\"passwords\":1,\"tokens_left\":3}", "{\"passwords\":1,\"tokens_left\":3}"},
      {"Bearer", "Bearer"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redactSecrets(in), want) << in;
  DeliveryLog log;
  log.Record({0, 1, "incident", "dingtalk", DeliveryState::GivenUp, 1, "t", cases[0].first});
  EXPECT_EQ(log.Entries()[0].reason, cases[0].second);
}

}  // namespace
}  // namespace vesk::notifier
