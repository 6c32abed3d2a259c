// The one streaming pipeline of every batch run, on oneTBB's
// parallel_pipeline: a source yields blocks of pixels, the core retrieves
// each block, and a sink writes them.
//
//   source.read    serial, in order    the block's raw input (bytes, stored values)
//   source.decode  parallel            the raw input as pixels; bad rows and missing
//                                      inputs get their outcome here
//   retrieval      parallel            every other pixel through retrieve_pixel
//   sink.encode    parallel            the block's output (rows formatted, chunks
//                                      compressed)
//   sink.write     serial, in order    the output written
//
// A bounded number of blocks is in flight, so memory does not grow with
// the input, and the output does not depend on the number of threads.
// Sources: CSV rows (csv_source.h), a swath of a granule or of a sensor's
// L1B files (runs/swath_source.h); sinks: CSV (csv_sink.h), NetCDF
// (runs/netcdf_sink.h), the explain trace (batch/explain.h).  Which reads
// and which writes a run is the registry's (runs/registry.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"
#include "pipeline/counts.h"
#include "pipeline/progress.h"
#include "pipeline/stop.h"

namespace aod::pipeline {

// What a source or a sink keeps of its own in a block (raw bytes, encoded
// output); reused from block to block.
struct BlockData {
  virtual ~BlockData() = default;
};

// A block of pixels on its way from a source to a sink.
struct PixelBlock {
  std::uint64_t first = 0;     // index of its first pixel in the run, from 0
  std::uint64_t position = 0;  // the source's progress after it (bytes or pixels)
  std::vector<PixelInput> pixels;
  std::vector<PixelRetrieval> results;
  // Non-zero where the source gave the pixel its outcome (a bad row, a
  // missing input), already in results[i]: it is not retrieved.
  std::vector<std::uint8_t> given;
  // Why a pixel the source gave an outcome could not be read, where the
  // source has more to say than the outcome's reason (a CSV field's value);
  // empty, or one per pixel.
  std::vector<std::string> reasons;
  // With an uncertainty asked for: each pixel's own reflectance
  // uncertainties where its source gives them (empty: none given), and the
  // uncertainty of each inverted pixel.
  std::vector<GivenUncertainty> given_sigma;
  std::vector<AodUncertainty> uncertainty;
  Counts counts;
  std::unique_ptr<BlockData> source_data;
  std::unique_ptr<BlockData> sink_data;

  std::size_t size() const { return pixels.size(); }
  // The reason shown for pixel i: the source's own, or the outcome's.
  std::string_view reason(std::size_t i) const {
    if (!reasons.empty() && !reasons[i].empty()) return reasons[i];
    return results[i].reason;
  }
};

// Throws std::logic_error when a pixel of `b` carries an uncertainty value
// that is not a finite number (finite_uncertainty): a fault of the
// propagation, which no output may hold.  Every sink that writes the
// uncertainty calls it before it encodes a block.
void require_finite_uncertainty(const PixelBlock& b);

// The text that travels with each pixel from its source: an id (the CSV's
// id column, its row number, or a granule pixel's number) and the columns
// passed through from a CSV input.
class TextColumns {
 public:
  virtual ~TextColumns() = default;
  // Names of the pass-through columns, in order.
  virtual const std::vector<std::string>& pass_through() const = 0;
  // The id of pixel i of `b`; `scratch` may hold the text.
  virtual std::string_view id(const PixelBlock& b, std::size_t i, std::string& scratch) const = 0;
  // Pass-through field k of pixel i of `b` (empty where the row is short).
  virtual std::string_view field(const PixelBlock& b, std::size_t i, std::size_t k) const = 0;
};

class PixelSource : public TextColumns {
 public:
  // Starts the next block: `b.first`, `b.position` and its raw input.
  // False at the end.  Called serially, in order.
  virtual bool read(PixelBlock& b) = 0;
  // Sets b.pixels, and for pixels that cannot be retrieved b.given,
  // b.results (their outcome), b.reasons and their bad-row kinds in
  // b.counts.  Called for any number of blocks at once; touches nothing
  // shared.
  virtual void decode(PixelBlock& b) const = 0;
  // The progress when the source is done (input bytes or pixels), 0 when
  // not known in advance.
  virtual std::uint64_t total() const { return 0; }
  // How many blocks may be on their way at once with `threads` threads:
  // by default two a thread, so that every thread is busy while the
  // writing stage waits for the block next in order.  A source of large
  // blocks asks for fewer; each block is then retrieved by many threads.
  virtual std::size_t blocks_in_flight(std::size_t threads) const { return 2 * threads + 2; }
  // Quality flags (core/qa_flags.h) that hold for every pixel of the source
  // but a bad row (a sensor's pixels not screened for clouds).
  virtual std::uint32_t qa_flags_of_every_pixel() const { return 0; }
};

class PixelSink {
 public:
  virtual ~PixelSink() = default;
  // Whether the pixels are retrieved before encode; a sink that wants one
  // pixel alone (the explain trace) retrieves it itself.
  virtual bool retrieves() const { return true; }
  // Prepares the output of a retrieved block.  Any number at once.
  virtual void encode(PixelBlock& b) const = 0;
  // Writes a block's output.  Serially, in order.
  virtual void write(PixelBlock& b) = 0;
  // Whether the sink has all it wants, so that no more is read.
  virtual bool done() const { return false; }
};

// Called from the writing stage, at most a few times a second and once at
// the end.
using ProgressFn = std::function<void(const Progress&)>;

// Carries every block of `source` through the retrieval into `sink` on
// worker_threads(threads) threads, and returns the counts by outcome, bad
// row and quality flag.  With `uncertainty`, each inverted pixel also gets
// its optical depth's uncertainty (core/uncertainty.h) and its qa flags
// (uncertainty_qa_flags: a step changed a discrete choice, the uncertainty
// is large).  Throws
// Cancelled when `cancel` is raised, and whatever the source or the sink
// throws.
Counts run_pipeline(const DataSet& data, PixelSource& source, PixelSink& sink, unsigned threads,
                    const ProgressFn& progress = {}, const CancelFlag* cancel = nullptr,
                    const UncertaintyOptions* uncertainty = nullptr);

}  // namespace aod::pipeline
