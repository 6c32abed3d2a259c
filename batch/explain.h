// One row of the batch input explained: the trace of its pixel as JSON
// (retrieve_land_aod_batch --explain ID).
#pragma once

#include <string>
#include <string_view>

#include "batch/input.h"
#include "batch/rows.h"
#include "driver/core.h"
#include "granule/granule_reader.h"

namespace aod::batch {

// Reads the rows (CSV records) of `input` after its header up to the first
// whose id field is `id` (blanks around either ignored), or, when the
// input has no id column, up to row number `id` counting from 1 as the
// output does, and returns the trace of that row's pixel as JSON
// (driver/trace_json.h).  Throws text::InputError for `source` when no row
// has that id or the row cannot be read as a pixel.
std::string explain_row(const DataSet& data, ByteSource& input, const Layout& layout,
                        std::string_view id, const std::string& source);

// The trace of the pixel of `granule` at `id`, its indices along the
// granule's dimensions from 0, separated by commas ("120,64" for a (y, x)
// swath), as JSON.  Throws text::InputError for the granule when `id` does
// not name a pixel of it, or the pixel has an input at its fill value or
// outside its valid range (nothing is retrieved for it).
std::string explain_granule_pixel(const DataSet& data, const granule::GranuleReader& granule,
                                  std::string_view id,
                                  const UncertaintyOptions* uncertainty = nullptr);

}  // namespace aod::batch
