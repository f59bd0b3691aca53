/*
 * Checks the Prometheus text built by Exposition's chained calls: each family's HELP and TYPE
 * lines appear once, help and label values are escaped, labels are sorted by key, and NaN, +Inf
 * and 1e+21 take their Prometheus spellings.
 */
#include "telemetry/exposition.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vesk::telemetry {
namespace {

TEST(Exposition, FamiliesOnceLabelsEscapedValuesInPromForm) {
  Exposition e;
  e.family("vesk_x", "help with \\ and\nnewline", "gauge")
      .sample("vesk_x", {{"b", "q\"uote"}, {"a", "back\\slash\nnl"}}, 0.5)
      .family("vesk_x", "again", "gauge")
      .sample("vesk_x", 3)
      .family("vesk_y_total", "count", "counter")
      .sample("vesk_y_total", NAN)
      .sample("vesk_y_total", {{"k", "v"}}, INFINITY)
      .sample("vesk_y_total", 1e21);
  // The second family call for vesk_x adds no header, so its help text never appears.
  EXPECT_EQ(e.str(),
            "# HELP vesk_x help with \\\\ and\\nnewline\n# TYPE vesk_x gauge\n"
            "vesk_x{a=\"back\\\\slash\\nnl\",b=\"q\\\"uote\"} 0.5\nvesk_x 3\n"
            "# HELP vesk_y_total count\n# TYPE vesk_y_total counter\n"
            "vesk_y_total NaN\nvesk_y_total{k=\"v\"} +Inf\nvesk_y_total 1e+21\n");
}

}  // namespace
}  // namespace vesk::telemetry
