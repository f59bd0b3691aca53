#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "model/model.h"

namespace vesk::collector {

// The hottest code location of one suspect, read from the evidence files in the
// incident directory: the pprof CPU or heap profile and the goroutine dump (go), the
// py-spy dump (python), the native backtraces (anything else). Never fails: without
// usable evidence only Kind is set. The kind is "mem" when incidentKind contains
// "mem", else "cpu". Safe to call from several threads.
model::Hotspot ExtractHotspot(const std::string& dir, int64_t pid, const std::string& lang,
                              const std::string& incidentKind);

// "hotspot(<kind>): <func>[  <location>][  <evidence>]", or "" when neither Func nor
// Location is set.
std::string Line(const model::Hotspot& h);

// The last two components of a slash-separated path; shorter paths unchanged.
std::string shorten(std::string_view path);

// Compiles the fixed patterns (they are compiled once, on first use). An error
// names the pattern that does not compile; the entry calls this at start-up.
Err CheckHotspotPatterns();

// The single-file readers behind ExtractHotspot.
// Runs `go tool pprof -top -lines -nodecount=5 [option] <path>` and reads its table.
model::Hotspot pprofTop(const std::string& path, const std::string& option,
                        const std::string& kind);
// The first row of a `pprof -top` table whose flat share has decimals.
model::Hotspot pprofTopText(std::string_view text, const std::string& kind);
// The first frame outside runtime.* of a running goroutine in a debug=2 dump.
model::Hotspot goroutineTop(const std::string& path);
// The top frame of the first active thread (or of the first thread) of a py-spy dump.
model::Hotspot pyspyTop(const std::string& path, const std::string& kind);
// The first "#0 ... in <func> (...)" frame of a pstack or gdb backtrace file.
model::Hotspot nativeTop(const std::string& path, const std::string& kind);

}  // namespace vesk::collector
