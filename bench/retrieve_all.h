// The retrieval alone over pixels already in memory, the reference the
// benchmarks set a whole run against: retrieve_pixel in a loop over blocks
// of pixels, on worker_threads(threads) threads of the shared pool
// (core/threads.h).
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/core.h"
#include "core/threads.h"

namespace bench {

// out[i] = aod::retrieve_pixel(data, pixels[i]); `out` is as long as `pixels`.
inline void retrieve_all(const aod::DataSet& data, std::span<const aod::PixelInput> pixels,
                         std::span<aod::PixelRetrieval> out, std::uint64_t threads) {
  // Blocks of pixels large enough that scheduling costs nothing next to a
  // few microseconds of retrieval per pixel.
  constexpr std::size_t kGrain = 256;
  aod::with_threads(threads, [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          out[i] = aod::retrieve_pixel(data, pixels[i]);
                        }
                      });
  });
}

}  // namespace bench
