// Gauges beside the counters: the last value set wins, and a reset forgets both.
#include <gtest/gtest.h>

#include "telemetry/counters.h"

namespace vesk::telemetry {
namespace {

TEST(Gauges, LastValueWinsAndResetForgetsThem) {
  ResetCounters();
  Set(kNotifyQueueDepth, 5);
  Set(kNotifyQueueDepth, 2);
  Set("vesk_b", {{"x", "1"}}, 7);
  Add(kNotifyQueueDepth);  // a counter of the same name stays apart
  auto g = Gauges();
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0].name, "vesk_b");
  EXPECT_EQ(g[1].name, kNotifyQueueDepth);
  EXPECT_EQ(g[1].value, 2);
  ASSERT_EQ(Counters().size(), 1u);
  EXPECT_EQ(Counters()[0].value, 1);
  ResetCounters();
  EXPECT_TRUE(Gauges().empty());
  EXPECT_TRUE(Counters().empty());
}

}  // namespace
}  // namespace vesk::telemetry
