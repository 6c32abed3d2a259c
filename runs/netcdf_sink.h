// The NetCDF-4/CF output as a sink of the pipeline (granule/granule_writer.h):
// the output variables of each block filled and their chunks compressed on
// the worker threads, written in order under the library lock.  For a
// granule input the output has the granule's dimensions; for a CSV input,
// one dimension `pixel`, with the id, the pass-through columns and the
// reason as text variables beside the results.  A run that asks
// for an uncertainty writes the uncertainty's variables with the others,
// block by block (the writer has them: OutputMetadata::uncertainty).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "granule/granule_writer.h"
#include "pipeline/pipeline.h"

namespace aod::runs {

class NetcdfSink final : public pipeline::PixelSink {
 public:
  // Writes into `writer`; with `columns`, also the text variables the
  // writer was made with (text_variables: the id where `with_id`, the
  // pass-through columns, the reason, in order).
  NetcdfSink(granule::GranuleWriter& writer, std::size_t row_pixels, std::mutex& library,
             const pipeline::TextColumns* columns = nullptr, bool with_id = true);

  void encode(pipeline::PixelBlock& b) const override;
  void write(pipeline::PixelBlock& b) override;
  // Writes what a CSV input's output still holds back; call once, after
  // the run and before closing the writer.
  void flush();

 private:
  // A CSV input's pixels are held until they fill whole chunks of the
  // output, so that each chunk is compressed and written once.
  void write_pending(std::size_t rows);
  // Drops the pixels written from what is held.
  void compact_pending();

  granule::GranuleWriter& writer_;
  std::size_t row_pixels_;
  std::mutex& library_;
  const pipeline::TextColumns* columns_;
  std::size_t first_text_ = 0;  // 1 without the id
  std::size_t written_ = 0;                     // pixels written
  std::size_t pending_first_ = 0;               // of the held pixels, the first not written
  std::vector<std::vector<float>> pending_;     // per variable and band; latitude, longitude last
  std::vector<std::vector<std::string>> text_;  // per text variable
};

// The names of the text variables of a CSV input's NetCDF output: "id"
// (where `with_id`: an input without an id column numbers its rows, which
// the pixel dimension's index already does), the pass-through columns,
// "reason".  Throws text::InputError for `source` when a pass-through
// column is named like an output variable (the uncertainty's too, for a
// run that asks for one) or coordinate, or twice.
std::vector<std::string> text_variables(const pipeline::TextColumns& columns,
                                        const std::string& source, bool with_id = true,
                                        bool uncertainty = false);

}  // namespace aod::runs
