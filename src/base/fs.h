#pragma once

// Whole-file reads and writes, atomic replacement, directories. Any thread.

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::base {

// Creates or truncates the file, mode 0644.
Status writeFileWhole(const std::string& path, std::string_view data);
// Writes path + ".tmp" then renames it over path.
Status atomicReplace(const std::string& path, std::string_view data);
// Creates the directory and its parents, mode 0755.
Status mkdirAll(const std::string& path);
Result<std::string> readFile(const std::string& path);
// Names in the directory (no "." / ".."), sorted by bytes.
Result<std::vector<std::string>> listDir(const std::string& path);
bool isDir(const std::string& path);
bool pathExists(const std::string& path);
std::string joinPath(std::string_view dir, std::string_view name);
// Removes a file or a whole tree; a missing path is not an error.
Status removeAll(const std::string& path);

}  // namespace vesk::base
