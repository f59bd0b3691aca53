#pragma once

// Reads of files the threat scanner examines, which any user may have placed.
// Reentrant; any thread.

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace vesk::threat {

enum class ReadStatus { Ok, Missing, NotRegular, TooLarge, Failed, Changed };

// Reads the file at path (symbolic links followed) when it is a regular file of at
// most limit bytes (limit <= 0: no limit). Named pipes, sockets and device files are
// never opened, so a scan cannot block on them or trigger a device's open side
// effects; a file that grows past the limit while it is read counts as TooLarge.
// out is cleared unless the result is Ok. For paths only root can change.
ReadStatus readRegularFile(const std::string& path, int64_t limit, std::string& out);

// The same for a descriptor already open (read from where it stands).
ReadStatus readRegularFd(int fd, int64_t limit, std::string& out);

// Opens name in the directory dirFd as a walk saw it (seen: its lstat): only a
// regular file, without following a link and without blocking, and only when what
// was opened is what was seen (device, inode and type), so an entry swapped for
// another file or a link since is not read. Returns the descriptor, or -1 with
// *why set (Changed for a swapped entry).
int openSeenFile(int dirFd, const std::string& name, const struct stat& seen, ReadStatus* why);
ReadStatus readSeenFile(int dirFd, const std::string& name, const struct stat& seen, int64_t limit,
                        std::string& out);

}  // namespace vesk::threat
