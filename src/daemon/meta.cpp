#include "daemon/meta.h"

#include "base/fs.h"
#include "logging/logging.h"

namespace vesk::daemon {

Err writeMeta(const std::string& dir, const model::IncidentMeta& meta) {
  return base::atomicReplace(dir + "/meta.jsonl", model::ToJSON(meta) + "\n");
}

void saveMeta(const std::string& dir, const model::IncidentMeta& meta) {
  if (Err err = writeMeta(dir, meta)) logging::Warnf("write meta.jsonl failed: %s", *err);
}

}  // namespace vesk::daemon
