// retrieve_pixels, on oneTBB's shared pool.  In a file of its own so that
// a program that retrieves one pixel (the single-pixel program) links
// without the thread library and starts faster.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <stdexcept>
#include <string>

#include "core/core.h"
#include "core/threads.h"

namespace aod {

void retrieve_pixels(const DataSet& data, std::span<const PixelInput> pixels,
                     std::span<PixelRetrieval> out, unsigned threads) {
  if (out.size() != pixels.size()) {
    throw std::invalid_argument("retrieve_pixels: " + std::to_string(pixels.size()) +
                                " pixels but room for " + std::to_string(out.size()) + " results");
  }
  // Blocks of pixels large enough that scheduling costs nothing next to a
  // few microseconds of retrieval per pixel.
  constexpr std::size_t kGrain = 256;
  const auto body = [&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pixels.size(), kGrain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t i = r.begin(); i != r.end(); ++i) {
                          out[i] = retrieve_pixel(data, pixels[i]);
                        }
                      });
  };
  with_threads(threads, body);
}

}  // namespace aod
