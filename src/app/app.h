#pragma once

// The daemon entry: reads the command line and the configuration, builds every
// subsystem, runs the sampling loop on the calling thread and shuts down on a signal.

#include "base/result.h"

namespace vesk::app {

// The checks Main makes once the configuration is loaded, before anything starts:
// the fixed hotspot patterns compile. The error says which check failed.
Status StartupChecks();

// The daemon's entry: returns the process exit status. Tests pass their own checks.
int Main(int argc, char** argv, Status (*checks)() = StartupChecks);

}  // namespace vesk::app
