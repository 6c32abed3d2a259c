// The summary printed at the end of a batch run.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/core.h"
#include "core/qa_flags.h"
#include "driver/outcome.h"
#include "pipeline/counts.h"

namespace aod::batch {

// "retrieve_land_aod_batch: N rows: ... inverted, ... not inverted, ... bad
// rows", then the outcomes that were not inverted with their counts, the
// quality flags set with theirs, and when every row was a bad row, a line
// saying so with the most frequent kind of bad row.  `item` names what was
// counted: "row" for a CSV input, "pixel" for a granule.
std::string summary_text(const pipeline::Counts& counts, std::string_view item = "row");

// The warnings of a data set's loading that did not stop it (a missing
// urban grid, data files that look truncated), one line each.
std::string data_set_warnings(const DataSet& data, const std::filesystem::path& data_dir);

}  // namespace aod::batch
