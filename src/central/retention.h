#pragma once

// Expiry of old incident directories and of old date directories of the aggregate
// tree. Both walks look at the modification time of the directory itself, never at
// its name, and never follow symbolic links.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::central {

using TimePoint = std::chrono::system_clock::time_point;

// Removes every directory directly in incidentsDir last modified more than `days`
// days before now; files there are never touched. Returns the names removed (a
// directory that could not be removed is left out and logged). A missing or
// unreadable incidentsDir gives an empty list.
std::vector<std::string> Cleanup(const std::string& incidentsDir, int64_t days,
                                 TimePoint now = std::chrono::system_clock::now());

// Removes the date directories <root>/<host>/<date> last modified more than `days`
// days before now and returns their number. Host directories are never removed.
int64_t CleanupAggregated(const std::string& root, int64_t days,
                          TimePoint now = std::chrono::system_clock::now());

}  // namespace vesk::central
