/*
 * Streams blocks of pixels through three stages: a serial one fills a free block from the source,
 * a parallel one decodes, retrieves, counts and encodes it, and a serial one writes it and hands
 * it back. A fixed pool of blocks circulates, its free list under a mutex because the first and
 * last stages can run at once. Each block carries its own counts, so the run's totals are added up
 * in the writing stage alone, without a lock.
 */
#include "pipeline/pipeline.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/qa_flags.h"
#include "core/threads.h"

namespace aod::pipeline {

// A block with no uncertainty values passes. The pixel named counts from the start of the run:
// index 5 of a block whose first is 1000 is pixel 1005.
void require_finite_uncertainty(const PixelBlock& b) {
  for (std::size_t i = 0; i < b.uncertainty.size(); ++i) {
    if (!finite_uncertainty(b.uncertainty[i])) {
      throw std::logic_error("the uncertainty of pixel " + std::to_string(b.first + i) +
                             " is not a finite number; no output is written with it");
    }
  }
}

namespace {

// The retrieval of a decoded block: every pixel the source left to it, in
// ranges large enough that scheduling costs nothing next to a few
// microseconds of retrieval per pixel (a block of a few hundred rows is one
// range; a granule's block of tens of thousands of pixels, many).
void retrieve_block(const DataSet& data, PixelBlock& b) {
  const std::size_t n = b.size();
  // Resizing keeps the outcomes decode has put here; entries added to given are 0, which marks the
  // pixel as still to be retrieved.
  b.results.resize(n);
  b.given.resize(n, 0);
  constexpr std::size_t kGrain = 1024;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t i = r.begin(); i != r.end(); ++i) {
                        if (b.given[i] == 0) b.results[i] = retrieve_pixel(data, b.pixels[i]);
                      }
                    });
}

// The uncertainty of every inverted pixel of a retrieved block.
void add_uncertainty(const DataSet& data, const UncertaintyOptions& options, PixelBlock& b) {
  const std::size_t n = b.size();
  // Every entry is reset, so a pixel whose outcome is not ok keeps a default AodUncertainty.
  b.uncertainty.assign(n, AodUncertainty{});
  constexpr std::size_t kGrain = 256;
  tbb::parallel_for(
      tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
          PixelRetrieval& p = b.results[i];
          if (p.outcome != Outcome::ok) continue;
          const GivenUncertainty own =
              b.given_sigma.empty() ? GivenUncertainty{} : b.given_sigma[i];
          b.uncertainty[i] = pixel_uncertainty(data, b.pixels[i], p, options, own);
          p.qa_flags |= uncertainty_qa_flags(p, b.uncertainty[i]);
        }
      });
}

// Adds to the bad-row kinds that decode left in the block's counts, rather than replacing them.
void count_block(PixelBlock& b) {
  for (const PixelRetrieval& r : b.results) b.counts.add(r.outcome, r.qa_flags);
}

}  // namespace

Counts run_pipeline(const DataSet& data, PixelSource& source, PixelSink& sink, unsigned threads,
                    const ProgressFn& progress, const CancelFlag* cancel,
                    const UncertaintyOptions* uncertainty) {
  using Clock = std::chrono::steady_clock;
  tbb::task_arena arena(static_cast<int>(worker_threads(threads)));
  arena.initialize();
  const auto slots = static_cast<std::size_t>(arena.max_concurrency());
  // At least one, since the reading stage takes a block without checking that the free list has
  // one. The pool holds one block per pipeline token and a block is released before its token
  // ends, so the list is not empty there.
  const std::size_t tokens = std::max<std::size_t>(1, source.blocks_in_flight(slots));

  // The blocks, reused: a block's buffers keep their capacity.
  std::vector<std::unique_ptr<PixelBlock>> blocks;
  std::vector<PixelBlock*> free_blocks;
  std::mutex free_mutex;
  for (std::size_t i = 0; i < tokens; ++i) {
    blocks.push_back(std::make_unique<PixelBlock>());
    free_blocks.push_back(blocks.back().get());
  }
  const auto release = [&](PixelBlock* b) {
    const std::lock_guard<std::mutex> lock(free_mutex);
    free_blocks.push_back(b);
  };

  Counts counts;
  Progress done;
  done.total_bytes = source.total();
  Clock::time_point shown = Clock::now();
  auto report = [&](bool force) {
    if (!progress) return;
    const Clock::time_point now = Clock::now();
    if (!force && now - shown < std::chrono::milliseconds(250)) return;
    shown = now;
    progress(done);
  };
  const bool retrieve = sink.retrieves();
  const std::uint32_t every_pixel = source.qa_flags_of_every_pixel();

  // Run inside the arena, the pipeline and the parallel_for loops nested in it keep to the arena's
  // threads.
  arena.execute([&] {
    tbb::parallel_pipeline(
        tokens, tbb::make_filter<void, PixelBlock*>(
                    tbb::filter_mode::serial_in_order,
                    [&](tbb::flow_control& fc) -> PixelBlock* {
                      PixelBlock* b = nullptr;
                      {
                        const std::lock_guard<std::mutex> lock(free_mutex);
                        b = free_blocks.back();
                        free_blocks.pop_back();
                      }
                      if ((cancel == nullptr || cancel->requested() == 0) && !sink.done()) {
                        if (source.read(*b)) return b;
                      }
                      // TBB drops the value returned after stop(), so the nullptr does not reach
                      // the next stage.
                      fc.stop();
                      release(b);
                      return nullptr;
                    }) &
                    tbb::make_filter<PixelBlock*, PixelBlock*>(
                        tbb::filter_mode::parallel,
                        [&](PixelBlock* b) {
                          // A cancelled run skips the work of the blocks in flight.
                          if (cancel != nullptr && cancel->requested() != 0) return b;
                          // A reused block still holds its previous contents. They go before
                          // decode, which fills these fields only where it has something to say.
                          b->counts = {};
                          b->given.clear();
                          b->reasons.clear();
                          b->given_sigma.clear();
                          b->uncertainty.clear();
                          b->results.clear();
                          source.decode(*b);
                          b->results.resize(b->size());
                          if (retrieve) retrieve_block(data, *b);
                          b->given.resize(b->size(), 0);
                          // Set after the retrieval, which assigns whole results and would wipe
                          // flags set earlier.
                          if (every_pixel != 0) {
                            for (PixelRetrieval& r : b->results) {
                              if (r.outcome != Outcome::bad_row) {
                                r.qa_flags |= every_pixel;
                              }
                            }
                          }
                          // Must precede the count, as it can add quality flags to the results.
                          if (uncertainty != nullptr && retrieve)
                            add_uncertainty(data, *uncertainty, *b);
                          count_block(*b);
                          sink.encode(*b);
                          return b;
                        }) &
                    tbb::make_filter<PixelBlock*, void>(tbb::filter_mode::serial_in_order,
                                                        [&](PixelBlock* b) {
                                                          // Throws before a block the parallel stage skipped,
                                                          // still holding old contents, can be written.
                                                          check(cancel);
                                                          sink.write(*b);
                                                          counts += b->counts;
                                                          done.rows += b->size();
                                                          // The position is already cumulative, so it is
                                                          // assigned where the rows are summed.
                                                          done.bytes = b->position;
                                                          report(false);
                                                          // Comes last: from here on the reading stage may
                                                          // refill the block.
                                                          release(b);
                                                        }));
  });
  // If cancellation stopped the reading with no block left to write, nothing has thrown yet;
  // without this check partial counts would be returned as a finished run's.
  check(cancel);
  report(true);
  return counts;
}

}  // namespace aod::pipeline
