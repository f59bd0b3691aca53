#pragma once

// Reads Go pprof profiles (gzip-compressed protocol buffers in the published profile
// format) without the Go toolchain, and charges their samples to the program's own
// functions. Pure functions over bytes; safe to call from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "evidence/flamegraph.h"

namespace vesk::evidence {

struct PprofFunction {
  std::string name;
  std::string file;
};

// One source line of a location; a location with several lines holds inlined calls,
// the innermost first.
struct PprofLine {
  uint64_t functionId = 0;
  int64_t line = 0;
};

struct PprofSample {
  std::vector<uint64_t> locationIds;  // leaf first
  std::vector<int64_t> values;        // one per sample type
};

struct PprofValueType {
  std::string type;  // "cpu", "samples", "inuse_space", ...
  std::string unit;  // "nanoseconds", "count", "bytes", ...
};

struct Profile {
  std::vector<PprofValueType> sampleTypes;
  std::vector<PprofSample> samples;
  std::unordered_map<uint64_t, std::vector<PprofLine>> locations;
  std::unordered_map<uint64_t, PprofFunction> functions;
  int64_t durationNanos = 0;

  // The index of the sample type with this name, or -1.
  int valueIndex(std::string_view type) const;
};

// One frame of a sample's stack.
struct PprofFrame {
  std::string_view func;
  std::string_view file;
  int64_t line = 0;
};
// The frames of a sample, innermost first, inlined calls expanded. Unknown
// locations and functions give no frame. Views into profile.
std::vector<PprofFrame> sampleFrames(const Profile& profile, const PprofSample& sample);

// Bounds on one profile, far above what a Go service writes (a busy service's 30 s
// CPU profile is a few MB inflated); a profile beyond them is refused, so that a
// hostile endpoint cannot make the daemon hold gigabytes.
inline constexpr size_t kMaxProfileBytes = 64u << 20;   // inflated
inline constexpr size_t kMaxProfileEntries = 1u << 20;  // samples, locations, functions, strings

// The decompressed bytes of a gzip or zlib stream; bytes that do not start with
// the gzip magic are returned as they are.
Result<std::string> inflateProfile(std::string_view data, size_t maxBytes = kMaxProfileBytes);
// Decodes a profile (compressed or not).
Result<Profile> ParseProfile(std::string_view data);
Result<Profile> ReadProfile(const std::string& path);

// True for the Go runtime and its helpers: functions of the packages runtime,
// runtime/... and internal/..., and symbols without a package path (assembly
// helpers such as memeqbody, C functions of cgo).
bool isGoRuntimeFunc(std::string_view func);
// The package path of a Go symbol ("github.com/a/b.(*T).M" gives "github.com/a/b"),
// "" for a symbol without one.
std::string_view goPackage(std::string_view func);

// The result of charging every sample to its innermost frame outside the Go runtime.
struct Charge {
  std::string func;  // "" when every sample is in the runtime
  std::string file;  // the function's hottest line
  int64_t line = 0;
  int64_t charged = 0;         // value charged to func
  int64_t self = 0;            // of that, samples whose leaf is func itself
  int64_t total = 0;           // value of all samples
  int64_t runtimeOnly = 0;     // value of samples without any frame outside the runtime
  std::string hottestRuntime;  // the runtime leaf with the largest value (for runtime-only)
  int64_t hottestRuntimeValue = 0;
};
// Charges the value at valueIndex of every sample and picks the function with the
// largest sum (ties: the smaller name).
Charge chargeProgramFrames(const Profile& profile, int valueIndex);

// The samples' stacks with the value at valueIndex as their count, root first.
FoldedStacks foldProfile(const Profile& profile, int valueIndex);

}  // namespace vesk::evidence
