#pragma once

#include <string>

namespace vesk::base {

std::string hostName();  // empty when it cannot be read
int cpuCount();          // CPUs the process may run on, at least 1

}  // namespace vesk::base
