// Inputs found by the fuzz targets, kept as unit cases.
#include <gtest/gtest.h>

#include "threat/scanner.h"

namespace vesk::threat {
namespace {

TEST(ThreatRegression, ClamAVPathsWithColonsStayWhole) {
  using Hits = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(parseClamAVOutput("/srv/home/u/odd: name.bin: Unix.Trojan.Test-3 FOUND\n"
                              "/tmp/x:y: OK\n"
                              "/tmp/a:b:c: Win.Test.EICAR_HDB-1 FOUND\n"),
            (Hits{{"/srv/home/u/odd: name.bin", "Unix.Trojan.Test-3"},
                  {"/tmp/a:b:c", "Win.Test.EICAR_HDB-1"}}));
}

}  // namespace
}  // namespace vesk::threat
