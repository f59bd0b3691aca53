/*
 * Four threads each add 1000 to kIncidents, odd-numbered threads under kind=a and even ones under
 * kind=b, and the totals must come back as two label sets of 2000 each.
 */
#include <gtest/gtest.h>

#include <thread>

#include "telemetry/counters.h"

namespace vesk::telemetry {
namespace {

TEST(Counters, AddFromManyThreadsSumsPerLabelSet) {
  ResetCounters();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < 1000; ++i) Add(kIncidents, {{"kind", t % 2 ? "a" : "b"}});
    });
  for (auto& t : ts) t.join();
  auto all = Counters();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].labels.at("kind"), "a");
  EXPECT_EQ(all[0].value, 2000);
  EXPECT_EQ(all[1].value, 2000);
}

}  // namespace
}  // namespace vesk::telemetry
