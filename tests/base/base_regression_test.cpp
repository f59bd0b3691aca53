// Faults found while writing the fuzz targets, kept as unit cases.
#include <gtest/gtest.h>

#include "base/json.h"

namespace vesk::json {
namespace {

TEST(BaseRegression, GetIntFallsBackForFloatsOutsideTheRange) {
  auto j = parse(R"({"big":1e300,"neg":-1e19,"ok":12.9,"edge":-9223372036854775808.0})");
  ASSERT_TRUE(j);
  EXPECT_EQ(getInt(*j, "big", -1), -1);
  EXPECT_EQ(getInt(*j, "neg", -1), -1);
  EXPECT_EQ(getInt(*j, "ok", -1), 12);
  EXPECT_EQ(getInt(*j, "edge", -1), INT64_MIN);
}

}  // namespace
}  // namespace vesk::json
