// One pixel explained: the trace of its retrieval as JSON
// (retrieve_land_aod_batch --explain ID), as a sink of the pipeline that
// stops the reading once it has its pixel.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/uncertainty.h"
#include "granule/granule_reader.h"
#include "granule/swath.h"
#include "pipeline/input.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"

namespace aod::batch {

class ExplainSink final : public pipeline::PixelSink {
 public:
  // The pixel whose id (pipeline::TextColumns::id, blanks around it ignored) is
  // `id`; `numbered` when ids are row numbers (an input without an id
  // column); `source` names the input in messages.
  ExplainSink(const DataSet& data, const pipeline::TextColumns& columns, std::string_view id,
              bool numbered, std::string source);
  // The pixel at `index` in storage order of a granule, named `id`.
  ExplainSink(const DataSet& data, const pipeline::TextColumns& columns, std::string_view id,
              std::uint64_t index, std::string source);

  // With `options`, the trace also holds the optical depth's uncertainty.
  void with_uncertainty(const UncertaintyOptions* options) { uncertainty_ = options; }

  bool retrieves() const override { return false; }
  bool done() const override { return found_.load(); }
  void encode(pipeline::PixelBlock& b) const override;
  void write(pipeline::PixelBlock& b) override;

  // The trace as JSON (schema/trace_json.h).  Throws text::InputError for
  // the input when no pixel had the id, or that pixel could not be read.
  std::string json() const;

 private:
  const DataSet& data_;
  const pipeline::TextColumns& columns_;
  std::string wanted_;
  bool numbered_ = false;
  std::optional<std::uint64_t> index_;
  std::string source_;
  const UncertaintyOptions* uncertainty_ = nullptr;
  std::atomic<bool> found_{false};
  std::string json_;
  std::string error_;
};

// The index in storage order of the granule pixel named by `id`, its
// indices from 0 along the granule's dimensions separated by commas
// ("120,64" for a (y, x) swath).  Throws text::InputError for the granule
// when `id` names no pixel of it.
std::uint64_t granule_pixel_index(const granule::Swath& granule, std::string_view id);

// The trace, as JSON, of the row of `input` (after its header) whose id
// field is `id`, or, without an id column, of row number `id` from 1.
std::string explain_row(const DataSet& data, pipeline::ByteSource& input,
                        const pipeline::Layout& layout, std::string_view id,
                        const std::string& source);

// The trace, as JSON, of the pixel of `granule` at `id` (granule_pixel_index).
// Throws text::InputError for the granule when the pixel has an input at
// its fill value or outside its valid range (nothing is retrieved for it).
std::string explain_granule_pixel(const DataSet& data, const granule::GranuleReader& granule,
                                  std::string_view id);
// The same for any source of pixels; a pixel the source screens out (not
// land, cloudy) is named with its status.
std::string explain_granule_pixel(const DataSet& data, const granule::Swath& granule,
                                  std::string_view id);

}  // namespace aod::batch
