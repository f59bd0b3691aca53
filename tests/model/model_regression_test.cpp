// Inputs found by the fuzz targets, kept as unit cases.
#include <gtest/gtest.h>

#include "model/model.h"

namespace vesk::model {
namespace {

TEST(ModelRegression, SuspectPidsOutsideTheIntegerRangeAreDropped) {
  struct Case {
    const char* text;
    std::vector<int64_t> pids;
  } cases[] = {
      {R"({"suspect_pids":[1e300,42]})", {42}},
      {R"({"suspect_pids":[-1e19,9.3e18,7]})", {7}},
      {R"({"suspect_pids":[4242.9,-3,9223372036854775807]})", {4242, -3, 9223372036854775807}},
  };
  for (const auto& c : cases) {
    auto m = ParseIncidentMeta(c.text);
    ASSERT_TRUE(m.ok()) << c.text;
    EXPECT_EQ(m.value().SuspectPIDs, c.pids) << c.text;
  }
}

}  // namespace
}  // namespace vesk::model
