#pragma once

// Building blocks of the console API, exposed for tests.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/result.h"
#include "model/model.h"

namespace vesk::web {

// True when the text may be used as one path component: not empty, no "..",
// no '/', no '\', and no NUL byte (which would cut the path short).
bool safeName(std::string_view name);

// User and password of an "Authorization: Basic <base64(user:password)>" header
// value (scheme case-insensitive); nothing when it is absent or malformed.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header);

// Standard Base64 with padding; nothing on any other character or a bad length.
std::optional<std::string> base64Decode(std::string_view text);

// <incidentsDir>/<name>/meta.jsonl decoded as one record. A read or decode error,
// a file holding more than one record and a number out of range are errors.
Result<model::IncidentMeta> readMeta(const std::string& incidentsDir, const std::string& name);

// The console's short form of a record:
// {"dir","kind","datetime","hostname","system_cpu","system_mem","status",
//  "suspects":[{"pid","service","lang","cpu","mem","hotspot"}] or null,"degraded"}.
void writeBrief(json::Writer& w, const std::string& name, const model::IncidentMeta& m);

}  // namespace vesk::web
