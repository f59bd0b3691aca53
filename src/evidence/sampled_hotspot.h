#pragma once

// The hotspot rules over stack samples in folded form: the daemon's own native and Go
// samples (native-stacks-<pid>.folded) and Python samples (py-stacks-<pid>.folded).

#include <string>

#include "evidence/flamegraph.h"
#include "model/model.h"

namespace vesk::evidence {

// The hotspot of folded samples. A frame is written "name" (the program's own binary
// or a library of its own), "name [module]" (a system library, see
// probe::isSystemLibrary) or "[module]" (no name). Every sample is charged to its
// innermost frame that has a name (for Go, the innermost one outside the Go runtime;
// stacks all inside the runtime count for kRuntimeOnly only when no stack has a program
// frame). When that frame is a system library's, the innermost own frame of the same
// stack goes in front of it and the library into Location: "md5_text → MD5_Final
// libcrypto.so.3", or "BZ2_compressBlock  libbz2.so.1" without an own named frame.
// When the frames inside an own frame have no name, the module they are in goes into
// Location, so a stripped library reads "lzma_code  liblzma.so.5". Evidence "sampled
// 41.3% of 150 stacks". Only Kind is set without samples.
model::Hotspot foldedHotspot(const FoldedStacks& stacks, bool goRules, const std::string& kind);
// foldedHotspot of a folded file; only Kind is set when it cannot be read.
model::Hotspot sampledTop(const std::string& path, bool goRules, const std::string& kind);

// The innermost frame most often seen in py-stacks folded samples: Func, its
// shortened file:line as Location, "sampled 41.3% of 150 stacks". Only Kind without.
model::Hotspot pySampledTop(const std::string& path, const std::string& kind);

}  // namespace vesk::evidence
