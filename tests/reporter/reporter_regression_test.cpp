// Inputs found by the fuzz targets, kept as unit cases.
#include <gtest/gtest.h>

#include <string>

#include "reporter/access_log.h"

namespace vesk::reporter {
namespace {

TEST(ReporterRegression, DurationsThatOverflowInMillisecondsReadAsZero) {
  const std::string huge = "1" + std::string(308, '0');  // finite, but not in ms
  EXPECT_EQ(durToMs(huge, "s"), 0);
  EXPECT_EQ(durToMs(huge, "ns"), 1e302);
  struct Case {
    std::string line, format;
  } cases[] = {
      {"[GIN] 2024/05/01 - 10:00:01 | 200 | " + huge + "s | 127.0.0.1 | GET \"/x\"", "gin"},
      {"| 2024-05-01T10:00:01 | 200 | " + huge + " s | GET | /x", "bar"},
      {"127.0.0.1 - - [01/May/2024:10:00:01 +0800] \"GET /x HTTP/1.1\" 200 5 \"-\" \"-\" " + huge,
       "nginx"},
  };
  for (const auto& c : cases) {
    auto r = ParseLine(c.line, c.format, nullptr);
    ASSERT_TRUE(r) << c.format;
    EXPECT_EQ(r->DurationMs, 0) << c.format;
    EXPECT_EQ(r->Status, 200) << c.format;
  }
}

}  // namespace
}  // namespace vesk::reporter
