/*
 * Cuts a requested thread count to what the machine offers and runs a callable with that many
 * threads.
 */
#include "core/threads.h"

#include <tbb/info.h>
#include <tbb/task_arena.h>

#include <algorithm>

namespace aod {

unsigned worker_threads(std::uint64_t requested) {
  const auto hardware = static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
  if (requested == 0 || requested >= hardware) return hardware;
  return static_cast<unsigned>(requested);
}

void with_threads(std::uint64_t requested, const std::function<void()>& body) {
  const unsigned n = worker_threads(requested);
  if (n >= static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()))) {
    body();
  } else {
    // Parallel loops inside body take their concurrency from the arena they run in, so a smaller
    // count needs an arena of its own.
    tbb::task_arena arena(static_cast<int>(n));
    arena.execute(body);
  }
}

}  // namespace aod
