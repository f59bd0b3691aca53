/*
 * Writes the incident record as a single JSON line through atomicReplace; saveMeta does the same
 * but logs a failure instead of returning it.
 */
#include "daemon/meta.h"

#include "base/fs.h"
#include "logging/logging.h"

namespace vesk::daemon {

Status writeMeta(const std::string& dir, const model::IncidentMeta& meta) {
  return base::atomicReplace(dir + "/meta.jsonl", model::ToJSON(meta) + "\n");
}

void saveMeta(const std::string& dir, const model::IncidentMeta& meta) {
  if (Status err = writeMeta(dir, meta); !err.ok())
    logging::Warnf("write meta.jsonl failed: %s", err.error());
}

}  // namespace vesk::daemon
