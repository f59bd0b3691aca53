#pragma once

// The fixed host locations the evidence collectors read.

namespace vesk::evidence {

// Fixed host locations; every function that uses one takes it as a parameter with
// this default so tests can point it at a fixture.
inline constexpr const char* kProcRoot = "/proc";
inline constexpr const char* kFlameGraphDir = "/opt/FlameGraph";

}  // namespace vesk::evidence
