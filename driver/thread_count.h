// The one rule for a requested number of worker threads, for every front
// end: 0 asks for all hardware threads; 1 to kMaxThreads for that many,
// where more than the machine runs at once run as that many (they would
// only take turns, and a huge arena exhausts the thread library).
#pragma once

#include <tbb/info.h>

#include <algorithm>

namespace aod {

inline constexpr unsigned kMaxThreads = 1024;

// Whether `requested` is a count the front ends accept (0 meaning all).
inline bool valid_thread_count(unsigned long long requested) { return requested <= kMaxThreads; }

// The threads an arena for `requested` threads gets: all hardware threads
// for 0 and for any larger count.
inline int arena_threads(unsigned requested) {
  const int hardware = tbb::info::default_concurrency();
  return requested == 0
             ? hardware
             : static_cast<int>(std::min<unsigned>(requested, static_cast<unsigned>(hardware)));
}

}  // namespace aod
