/*
 * Rounds the scaled magnitude half up by adding 0.5 and truncating; negative input is either
 * mirrored or clamped to zero.
 */
#include "base/round.h"

#include <cmath>

namespace vesk::base {

namespace {
double scale(int decimals) { return std::pow(10.0, decimals); }
double roundMagnitude(double x, int decimals) {
  double p = scale(decimals);
  // Example: 1.25 at 1 decimal gives 12.5 + 0.5 = 13, so 1.3.
  return std::trunc(x * p + 0.5) / p;
}
}  // namespace

double roundSym(double x, int decimals) {
  if (x < 0) return -roundMagnitude(-x, decimals);
  return roundMagnitude(x, decimals);
}

double roundNonNeg(double x, int decimals) {
  if (x < 0) return 0;
  return roundMagnitude(x, decimals);
}

}  // namespace vesk::base
