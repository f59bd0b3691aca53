#pragma once

// Language detection of a suspect and its Go and Python profilers: pprof
// downloads, perf, py-spy, and the renders of what they record.

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/runner.h"
#include "evidence/flamegraph.h"
#include "evidence/paths.h"

namespace vesk::evidence {

struct LangResult {
  std::string lang;      // "go", "java", "python" or "native"
  std::string pprofURL;  // the matching go_pprof_targets URL, else ""
};

// Labels a process: a go_pprof_targets key equal to its name or found in its command
// line gives go with that URL; a Go executable (read through the exe link itself, so
// a replaced or deleted binary still counts) gives go; an executable or first
// command-line word whose base name is a JVM launcher (java, javaw, jsvc) gives java;
// one whose base name contains "python" (any case) gives python; a process with
// libjvm.so mapped gives java; the rest is native. Reads
// <procRoot>/<pid>/{cmdline,comm,exe,maps}.
LangResult DetectLang(int64_t pid, const std::map<std::string, std::string>& targets,
                      const std::string& procRoot = kProcRoot);

// True when the regular file at path is a Go executable: `readelf -SW` lists a
// .gopclntab or .go.buildinfo section, or, without readelf, scanGoMarkers.
bool hasGopclntab(const std::string& path);
// One sequential read of at most the first 64 MiB of a regular file, searched for
// ".gopclntab" or "go.buildid" through a 1 MiB buffer. Never blocks on special files.
bool scanGoMarkers(const std::string& path);
// Whether data contains ".gopclntab" or "go.buildid" (one pass).
bool containsGoMarkers(std::string_view data);

// The most a download may bring; a larger body stops the transfer.
inline constexpr size_t kMaxDownloadBytes = 64u << 20;

// An HTTP GET with one overall time-out (connect and body). Only http and https, no
// proxy, no redirects; pin ("host:port:address", may be empty) fixes the address the
// host name stands for. The body of a 200 answer, or the failure: the transfer
// error, "profile larger than <n> MiB", "HTTP <3xx>: redirects are not followed" or
// "HTTP <code>: <first 200 bytes>". Thread-safe.
Reply fetch(const std::string& url, command::Millis timeout, const std::string& pin = "",
            size_t maxBytes = kMaxDownloadBytes);

// pprof downloads when baseURL is set and one of them succeeds; otherwise a perf
// flame graph with dwarf call graphs.
bool CollectGo(const std::string& dir, int64_t pid, const std::string& baseURL,
               int64_t profileSeconds, int64_t perfSeconds,
               const std::string& flameGraphDir = kFlameGraphDir,
               const std::string& procRoot = kProcRoot);
// Downloads the CPU profile, the goroutine dump and the heap, mutex, block, allocs
// and threadcreate profiles into go-<pid>-*, rendering what go tool pprof can
// render, and draws go-<pid>-cpu-flame.svg and go-<pid>-heap-flame.svg itself, with
// their folded stacks in go-<pid>-cpu.folded and go-<pid>-heap.folded. True when at
// least one download succeeded. Nothing is fetched unless the process itself
// listens where the URL points (pprofEndpoint); go-<pid>-cpu.err then says why.
bool collectPprof(const std::string& dir, int64_t pid, const std::string& baseURL, int64_t seconds,
                  const std::string& procRoot = kProcRoot);
// `go tool pprof -svg`; a failed render leaves its framed text in <svgPath>.err.
// Nothing happens without the go tool.
void renderPprofSVG(const std::string& profilePath, const std::string& svgPath);
// A flame graph of a pprof profile's stacks (the values of sampleType, else its last
// type) written to svgPath with the built-in renderer, and their folded text to
// foldedPath unless it is empty. False when the profile cannot be read, has no
// samples or the SVG cannot be written.
bool renderProfileFlame(std::string_view profileBytes, const std::string& sampleType,
                        const std::string& title, const std::string& svgPath,
                        const std::string& foldedPath = "");
// The stacks of `perf script` text, one sample each, folded as "<comm>;<root>;...;<leaf>".
// Symbols lose their +0x offsets; unknown symbols become "[<object base name>]".
FoldedStacks foldPerfScript(std::istream& in);
// `go tool pprof -text -cum` into textPath when it succeeds.
void renderPprofText(const std::string& profilePath, const std::string& textPath);
// perf record (mode "dwarf" retried once as "fp"), perf script and the FlameGraph
// scripts from flameGraphDir into go-<pid>-perf-flame.svg, or the built-in renderer
// when those scripts are not installed, and the folded samples into perf-<pid>.folded;
// failures leave perf-<pid>.err. perf gets a build-id directory of its own and no
// build-id cache; its recording, script text and that directory are removed on
// every way out. True when a non-empty flame graph exists.
bool collectPerfFlame(const std::string& dir, int64_t pid, int64_t seconds, const std::string& mode,
                      const std::string& flameGraphDir = kFlameGraphDir);
// pyspy-dump-<pid>.txt; a failed normal dump is followed by a nonblocking one.
Status CollectPyDump(const std::string& dir, int64_t pid);
// py-spy record into pyspy-flame-<pid>.svg; its framed text in pyspy-flame-<pid>.log
// when it fails.
Status CollectPyFlame(const std::string& dir, int64_t pid, int64_t seconds);

// The %q form of s made safe inside a bash command line: "$" and "`" are escaped
// as well, so the shell sees exactly s for every printable s.
std::string bashQuote(const std::string& s);

}  // namespace vesk::evidence
