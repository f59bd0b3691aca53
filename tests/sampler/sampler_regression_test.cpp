// Inputs found by the fuzz targets, kept as unit cases.
#include <gtest/gtest.h>

#include "sampler/source.h"
#include "support/temp_dir.h"

namespace vesk::sampler {
namespace {

TEST(SamplerRegression, FirstSystemCPUReadingStaysInRangeWhenTheSumsWrap) {
  vesk::testing::TempDir root;
  // The tick sum wraps to 1 while idle is 2.
  root.write("stat", "cpu  18446744073709551615 0 0 2 0 0 0 0\n");
  auto cpu = NewProcfsSource(root.path())->SystemCPU();
  ASSERT_TRUE(cpu);
  EXPECT_GE(*cpu, 0);
  EXPECT_LE(*cpu, 100);
}

}  // namespace
}  // namespace vesk::sampler
