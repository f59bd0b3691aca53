#pragma once

// Writing evidence files into an incident directory, and the small helpers the
// collectors share. Reentrant; called from the collector tasks of one incident at
// the same time. /proc is read through procfs/read.h.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::evidence {

// dir + "/" + name, mode 0600, created or truncated; a link there is refused.
Status writeFile(const std::string& dir, const std::string& name, std::string_view text);
Status writeBytes(const std::string& dir, const std::string& name, std::string_view bytes);
// Exists and is not a directory.
bool fileExists(const std::string& path);
std::string itoa(int64_t v);

}  // namespace vesk::evidence
