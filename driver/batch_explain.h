// Batch retrieval, one row explained: the trace of the row with a given id
// as JSON (retrieve_land_aod_batch --explain ID).
#pragma once

#include <string>
#include <string_view>

#include "driver/batch.h"
#include "driver/core.h"

namespace aod::batch {

// Finds the first row of `body` (the input after its header line) whose id
// is `id` (with blanks around the field ignored), or, when the input has
// no id column, row number `id` counting from 1, and returns the trace of
// its pixel as JSON (driver/trace_json.h).  Throws BatchError when no row
// has that id or the row cannot be read as a pixel.
std::string explain_row(const DataSet& data, std::string_view body, const Layout& layout,
                        std::string_view id);

}  // namespace aod::batch
