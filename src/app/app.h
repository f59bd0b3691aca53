#pragma once

// The daemon entry: reads the command line and the configuration, builds every
// subsystem, runs the sampling loop on the calling thread and shuts down on a signal.

namespace vesk::app {

// The daemon's entry: returns the process exit status.
int Main(int argc, char** argv);

}  // namespace vesk::app
