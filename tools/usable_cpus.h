#pragma once

// The CPUs this process may run on: its affinity, as taskset or a batch
// scheduler sets it, rather than the machine's count, so that a check run
// on a share of a machine starts one thread per CPU of that share.

#include <sched.h>

#include <thread>

namespace aod {

inline unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  const unsigned machine = std::thread::hardware_concurrency();
  return machine > 0 ? machine : 1U;
}

}  // namespace aod
