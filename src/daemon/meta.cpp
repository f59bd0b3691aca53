#include "daemon/meta.h"

#include "base/fs.h"

namespace vesk::daemon {

Err writeMeta(const std::string& dir, const model::IncidentMeta& meta) {
  return base::atomicReplace(dir + "/meta.jsonl", model::ToJSON(meta) + "\n");
}

}  // namespace vesk::daemon
