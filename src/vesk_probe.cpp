// vesk-probe: started by vesk (as root) for one diagnosis job on one suspect.
//   vesk-probe <job> <pid> <seconds>
// Writes its result to stdout as frames (see probewire/protocol.h).

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "probe/tracer.h"

int main(int argc, char** argv) {
  if (argc != 4 || isatty(1)) {
    const char usage[] = "usage: vesk-probe <job> <pid> <seconds> (started by vesk)\n";
    (void)!::write(2, usage, sizeof usage - 1);
    return 2;
  }
  vesk::probe::Job job;
  job.name = argv[1];
  char* end = nullptr;
  job.pid = std::strtoll(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0') job.pid = 0;
  job.seconds = std::strtod(argv[3], &end);
  if (end == argv[3] || *end != '\0' || !(job.seconds >= 0 && job.seconds <= 3600)) job.seconds = 3;
  if (job.name == "python-dump") job.seconds = 0;
  if (job.name == "python-samples") job.hz = 100;
  return vesk::probe::RunTracer(job, 1);
}
