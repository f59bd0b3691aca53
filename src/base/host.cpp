/*
 * Reports the host name and usable CPU count and tunes glibc malloc; cpuCount prefers the process
 * affinity mask, then online CPUs, then 1.
 */
#include "base/host.h"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

namespace vesk::base {

std::string hostName() {
  char buf[256] = {};
  // The last byte stays zero, so a truncated name is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

int cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

void releaseFreeHeap() { ::malloc_trim(0); }

void useCompactHeap() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

}  // namespace vesk::base
