#pragma once

// The repair advice (repair.md) of an incident. Pure apart from reading the
// incident directory; any thread.

#include <string>
#include <vector>

#include "leak/detector.h"
#include "model/model.h"

namespace vesk::repair {

// The Markdown repair advice of one incident: its facts, a verdict, one section per
// suspect (hotspot, Go signals, leak trend, hypotheses and steps by language and
// incident type), general advice and the evidence files of dir. Steps that point at
// an evidence file appear only when that file is in dir. Reads dir, writes nothing; missing
// evidence never fails it. statuses is looked up by service (the last entry of a service wins) and
// may be empty.
std::string BuildReport(const model::IncidentMeta& meta, const std::string& dir,
                        const std::vector<leak::LeakStatus>& statuses);

// Signals read from the Go evidence files of one suspect.
struct GoSignals {
  int64_t goroutines = 0;  // occurrences of "goroutine " in go-<pid>-goroutine.txt
  bool heap = false;       // go-<pid>-heap.pb.gz is not empty
  bool mutex = false;      // go-<pid>-mutex.txt is not empty
  bool block = false;      // go-<pid>-block.txt is not empty
};
GoSignals goSignals(const std::string& dir, int64_t pid);

// The evidence files of dir in name order: files (not directories) ending in .svg,
// .txt or .pb.gz, meta.jsonl and history.csv. Empty when dir cannot be read.
std::vector<std::string> listArtifacts(const std::string& dir);

}  // namespace vesk::repair
