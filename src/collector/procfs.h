#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::collector {

// The whole file, or "[no such file]", "[permission denied]", "[error] ...".
std::string readProc(const std::string& path);
// The link target, or "[no such file]" / "[error] ...".
std::string readlinkProc(const std::string& path);
// /proc/<pid>/cmdline with NULs as blanks, trimmed; "" when unreadable.
std::string readCmdline(int64_t pid, const std::string& procRoot = "/proc");
// /proc/<pid>/comm trimmed; "" when unreadable.
std::string readComm(int64_t pid, const std::string& procRoot = "/proc");
// The link target, "" on any failure.
std::string readlink(const std::string& path);
// dir + "/" + name, mode 0644, created or truncated.
Err writeFile(const std::string& dir, const std::string& name, std::string_view text);
Err writeBytes(const std::string& dir, const std::string& name, std::string_view bytes);
// Exists and is not a directory.
bool fileExists(const std::string& path);
std::string itoa(int64_t v);

}  // namespace vesk::collector
