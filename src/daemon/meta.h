#pragma once

// The one writer of an incident's record, <dir>/meta.jsonl.

#include <string>

#include "base/result.h"
#include "model/model.h"

namespace vesk::daemon {

// Replaces <dir>/meta.jsonl atomically (meta.jsonl.tmp, then rename) with the record
// as one JSON line.
Status writeMeta(const std::string& dir, const model::IncidentMeta& meta);
// writeMeta with a failure logged as a warning; the previous record then stays.
void saveMeta(const std::string& dir, const model::IncidentMeta& meta);

}  // namespace vesk::daemon
