#pragma once

namespace vesk::testing {

// A loopback TCP port that nobody listened on a moment ago: for a server the test
// starts next, or as an address where nothing answers.
int unusedLoopbackPort();

}  // namespace vesk::testing
