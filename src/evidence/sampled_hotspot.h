#pragma once

// The hotspot rules over stack samples in folded form: the daemon's own native and Go
// samples (native-stacks-<pid>.folded) and Python samples (py-stacks-<pid>.folded).

#include <string>

#include "evidence/flamegraph.h"
#include "model/model.h"

namespace vesk::evidence {

// The hotspot of folded samples: every sample is charged to its innermost frame that
// has a name (for Go, the innermost one outside the Go runtime; stacks all inside
// the runtime count for kRuntimeOnly only when no stack has a program frame); when the frames
// inside it have no name, the module they are in goes into Location, so a stripped library reads
// "lzma_code  liblzma.so.5". Evidence "sampled 41.3% of 150 stacks". Only Kind is set without
// samples.
model::Hotspot foldedHotspot(const FoldedStacks& stacks, bool goRules, const std::string& kind);
// foldedHotspot of a folded file; only Kind is set when it cannot be read.
model::Hotspot sampledTop(const std::string& path, bool goRules, const std::string& kind);

// The innermost frame most often seen in py-stacks folded samples: Func, its
// shortened file:line as Location, "sampled 41.3% of 150 stacks". Only Kind without.
model::Hotspot pySampledTop(const std::string& path, const std::string& kind);

}  // namespace vesk::evidence
