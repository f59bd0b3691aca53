#pragma once

// Runs a step of a test as the unprivileged user nobody, as a local attacker would
// (the tests themselves run as root).

#include <string>
#include <vector>

namespace vesk::testing {

// True when this process is root and setpriv is installed, so runAsNobody works.
bool canRunAsNobody();
// Runs argv (looked up through PATH) as nobody:nogroup with no supplementary groups,
// standard output and error discarded; returns its exit status, or -1 when it did
// not run to an exit.
int runAsNobody(const std::vector<std::string>& argv);

}  // namespace vesk::testing
