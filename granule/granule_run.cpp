/*
 * Passes a granule, block by block, through a three-stage TBB pipeline. A serial stage reads raw
 * rows into a ring slot, a parallel stage decodes, retrieves, flags and counts them, and a serial
 * stage hands the block to the sink and adds its counts to the run's totals. The row cursor
 * belongs to the reading stage and the totals to the writing stage, so neither needs a lock; the
 * two stages share only the library mutex.
 */
#include "granule/granule_run.h"

#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "driver/qa_flags.h"
#include "driver/thread_count.h"

namespace aod::granule {

using Block = RetrievedBlock;

GranuleRun retrieve_granule(const DataSet& data, const GranuleReader& input, GranuleWriter& output,
                            unsigned threads, const StopFn& stop,
                            const GranuleProgressFn& progress) {
  // Blocks of chunk_rows() rows start on chunk boundaries, as the direct chunk write needs.
  // Encoding runs as `prepare`, on the worker threads and before write(), which throws if a
  // compressed output's block has no chunks.
  return retrieve_granule(
      data, input, output.chunk_rows(), true, [&](const Block& b) { output.write(b.out); }, threads,
      stop, progress, [&](Block& b) { output.encode(b.out); });
}

// An exception in a stage cancels the pipeline and is rethrown here, so the caller then gets no
// counts.
GranuleRun retrieve_granule(const DataSet& data, const GranuleReader& input,
                            std::size_t rows_per_block, bool output_values, const BlockSink& sink,
                            unsigned threads, const StopFn& stop, const GranuleProgressFn& progress,
                            const BlockPrepare& prepare) {
  GranuleRun run;
  // With 0 rows per block next_row would not advance and the reading stage would not end.
  rows_per_block = std::max<std::size_t>(rows_per_block, 1);
  const std::size_t total_rows = input.rows();
  const std::uint64_t total = input.pixels();
  // The netCDF library is not thread-safe: the reading and the writing
  // stage, which may run at the same time, take turns.
  std::mutex library;
  std::size_t next_row = 0;
  std::uint64_t written = 0;

  // A few blocks in flight: one being read, one written, the others
  // retrieved.  Blocks leave in order, so block k + kTokens starts only
  // after block k has left: a ring of kTokens blocks serves them all and
  // their buffers are allocated once.
  constexpr std::size_t kTokens = 4;
  std::array<Block, kTokens> ring;
  std::size_t sequence = 0;
  const auto body = [&] {
    tbb::parallel_pipeline(
        kTokens,
        tbb::make_filter<void, Block*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& fc) -> Block* {
                                         // A stop only ends the reading: blocks already in flight
                                         // are still written and counted. Once the last row has
                                         // been read, `stop` is no longer asked and the run counts
                                         // as complete.
                                         if (next_row >= total_rows || (stop && stop())) {
                                           if (next_row < total_rows) run.stopped = true;
                                           fc.stop();
                                           return nullptr;
                                         }
                                         Block* b = &ring[sequence++ % kTokens];
                                         // The slot still holds the tallies of the block that used
                                         // it before.
                                         b->counts = {};
                                         b->out.first_row = next_row;
                                         b->out.rows =
                                             std::min(rows_per_block, total_rows - next_row);
                                         // The last block may be short: 250 rows in blocks of 100
                                         // give 100, 100 and 50.
                                         next_row += b->out.rows;
                                         const std::size_t n = b->out.rows * input.row_pixels();
                                         b->pixels.resize(n);
                                         b->missing.resize(n);
                                         const std::lock_guard<std::mutex> lock(library);
                                         input.read_raw(b->out.first_row, b->out.rows, b->raw);
                                         return b;
                                       }) &
            tbb::make_filter<Block*, Block*>(
                tbb::filter_mode::parallel,
                [&](Block* b) {
                  input.decode(b->raw, b->pixels, b->missing);
                  b->results.resize(b->pixels.size());
                  // The whole block is passed, missing pixels included; the loop below replaces
                  // their results before counting, so each pixel counts once, under its final
                  // outcome.
                  retrieve_pixels(data, b->pixels, b->results, 0);
                  for (std::size_t i = 0; i < b->results.size(); ++i) {
                    if (b->missing[i] != 0) {
                      b->results[i] = PixelRetrieval{};
                      b->results[i].outcome = Outcome::missing_input;
                    }
                    ++b->counts[static_cast<std::size_t>(b->results[i].outcome)];
                  }
                  b->qa_flags.resize(b->results.size());
                  tbb::parallel_for(std::size_t{0}, b->results.size(), [&](std::size_t i) {
                    // A bad row has no flags, as in the batch program's rows.
                    b->qa_flags[i] = b->results[i].outcome == Outcome::bad_row
                                         ? 0
                                         : qa_flags(data, b->pixels[i], b->results[i]);
                  });
                  b->qa_counts = {};
                  // A pixel with two flags set counts under both, so these counts need not add up
                  // to the number of pixels.
                  for (const std::uint32_t q : b->qa_flags) {
                    for (std::size_t f = 0; f < kNumQaFlags; ++f) {
                      if ((q & qa_bit(static_cast<QaFlag>(f))) != 0) ++b->qa_counts[f];
                    }
                  }
                  if (output_values) {
                    fill_output_block(b->pixels, b->results, b->qa_flags, b->out);
                  }
                  // Comes after fill_output_block because encoding reads the values filled there.
                  if (prepare) prepare(*b);
                  return b;
                }) &
            tbb::make_filter<Block*, void>(tbb::filter_mode::serial_in_order, [&](Block* b) {
              {
                // The sink holds the library mutex and so holds up reading; heavy work belongs in
                // `prepare`.
                const std::lock_guard<std::mutex> lock(library);
                sink(*b);
              }
              for (std::size_t i = 0; i < kNumOutcomes; ++i) run.counts[i] += b->counts[i];
              for (std::size_t f = 0; f < kNumQaFlags; ++f) run.qa_counts[f] += b->qa_counts[f];
              written += b->pixels.size();
              if (progress) progress(written, total);
            }));
  };
  if (threads == 0) {
    body();
  } else {
    // The arena also bounds the parallel loops nested in the stages; execute() returns only when
    // the pipeline has drained, so `run` is final below.
    tbb::task_arena arena(arena_threads(threads));
    arena.execute(body);
  }
  return run;
}

}  // namespace aod::granule
