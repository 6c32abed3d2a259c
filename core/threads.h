// The one rule for a thread count asked of any front end.
#pragma once

#include <cstdint>
#include <functional>

namespace aod {

// The largest count a front end accepts (0 asks for all hardware threads).
inline constexpr unsigned kMaxThreads = 1024;

// Whether `requested` is a count the front ends accept.
inline bool valid_thread_count(unsigned long long requested) { return requested <= kMaxThreads; }

// Worker threads for a count the user asked for: 0 means every hardware
// thread; a count above the hardware's is cut to it, since more threads
// than the machine runs at once would only take turns (and a huge count
// would exhaust the thread library).  Always at least 1.
unsigned worker_threads(std::uint64_t requested);

// Runs `body` with worker_threads(requested) threads of the process's
// shared pool taking part (all of them: the pool itself; fewer: an arena of
// that size).
void with_threads(std::uint64_t requested, const std::function<void()>& body);

}  // namespace aod
