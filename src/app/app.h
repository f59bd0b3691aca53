#pragma once

namespace vesk::app {

// The daemon's entry: returns the process exit status.
int Main(int argc, char** argv);

}  // namespace vesk::app
