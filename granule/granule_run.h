// Retrieving a whole granule: blocks of rows are read, retrieved on the
// thread pool and written, in a pipeline in which reading and writing one
// block overlap the retrieval of others.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "driver/core.h"
#include "driver/qa_flags.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"

namespace aod::granule {

// Pixels by outcome.
using OutcomeCounts = std::array<std::uint64_t, kNumOutcomes>;

// Asked between blocks: true stops the run (retrieve_granule then returns
// with `stopped` set and the output incomplete).
using StopFn = std::function<bool()>;
// Called from the writing stage with the pixels written and in all.
using GranuleProgressFn = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Pixels with each quality flag set (driver/qa_flags.h).
using QaCounts = std::array<std::uint64_t, kNumQaFlags>;

struct GranuleRun {
  OutcomeCounts counts{};
  QaCounts qa_counts{};
  bool stopped = false;
};

// A block of rows retrieved: its pixels, their retrievals and (for a
// NetCDF output) the values of the output variables.
struct RetrievedBlock {
  RawRows raw;  // as read
  std::vector<PixelInput> pixels;
  std::vector<std::uint8_t> missing;  // screening bytes (granule/pixel_source.h), 0: retrieved
  std::vector<PixelRetrieval> results;
  std::vector<std::uint32_t> qa_flags;  // driver/qa_flags.h
  OutputBlock out;                      // out.first_row and out.rows always set
  OutcomeCounts counts{};
  QaCounts qa_counts{};
};
// Receives the blocks in order, one at a time.
using BlockSink = std::function<void(const RetrievedBlock& block)>;
// Prepares a block for its sink on the worker threads (any number of
// blocks at once).
using BlockPrepare = std::function<void(RetrievedBlock& block)>;

// Retrieves every pixel of `input` through retrieve_pixels (a pixel marked
// missing gets the missing_input outcome and is not retrieved) on
// `threads` threads (0: all), in blocks of `rows_per_block` rows, and hands
// the blocks in order to `sink`; with `output_values` each block also
// carries the values of the output variables.  The values do not depend on
// the number of threads.  Throws what the reader or the sink throws.
GranuleRun retrieve_granule(const DataSet& data, const GranuleReader& input,
                            std::size_t rows_per_block, bool output_values, const BlockSink& sink,
                            unsigned threads, const StopFn& stop = {},
                            const GranuleProgressFn& progress = {},
                            const BlockPrepare& prepare = {});

// The same into a NetCDF output, in blocks of its chunks.
GranuleRun retrieve_granule(const DataSet& data, const GranuleReader& input, GranuleWriter& output,
                            unsigned threads, const StopFn& stop = {},
                            const GranuleProgressFn& progress = {});

// Both from any source of pixels (granule/pixel_source.h): a pixel the
// source screens out gets the outcome of its screening and is not
// retrieved; the flags the source sets on every pixel are added to each
// pixel's own (a bad row still has none).
class PixelSource;
GranuleRun retrieve_granule(const DataSet& data, const PixelSource& input,
                            std::size_t rows_per_block, bool output_values, const BlockSink& sink,
                            unsigned threads, const StopFn& stop = {},
                            const GranuleProgressFn& progress = {},
                            const BlockPrepare& prepare = {});
GranuleRun retrieve_granule(const DataSet& data, const PixelSource& input, GranuleWriter& output,
                            unsigned threads, const StopFn& stop = {},
                            const GranuleProgressFn& progress = {});

}  // namespace aod::granule
