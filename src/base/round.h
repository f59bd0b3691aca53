#pragma once

// Decimal rounding of the figures vesk reports. Pure functions.

namespace vesk::base {

// Rounding to k decimals by truncating x*10^k + 0.5. The symmetric form rounds
// negative values as the mirror of their magnitude (reports, leak trends); the
// non-negative form returns 0 for negative input (metrics).
double roundSym(double x, int decimals);
double roundNonNeg(double x, int decimals);

inline double round1(double x) { return roundSym(x, 1); }
inline double round2(double x) { return roundSym(x, 2); }
inline double round4(double x) { return roundSym(x, 4); }

}  // namespace vesk::base
