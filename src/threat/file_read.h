#pragma once

// Reads of files the threat scanner examines, which any user may have placed.

#include <cstdint>
#include <string>

namespace vesk::threat {

enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed };

// Reads the file at path (symbolic links followed) when it is a regular file of at
// most limit bytes (limit <= 0: no limit). Named pipes, sockets and device files are
// never opened, so a scan cannot block on them or trigger a device's open side
// effects; a file that grows past the limit while it is read counts as TooLarge.
// out is cleared unless the result is Ok.
ReadStatus readRegularFile(const std::string& path, int64_t limit, std::string& out);

}  // namespace vesk::threat
