// Run driver of the single-pixel program: reads "./land_input.dat" and the
// data files of the working directory, retrieves the pixel through the
// retrieval core and writes "land_retrieval.csv" and the progress lines.
#pragma once

#include <optional>
#include <ostream>
#include <string_view>

#include "core/core.h"
#include "tables/instrument.h"

namespace aod {

// The instrument of a 10-character blank-padded flag; the comparison is
// exact and case-sensitive.
std::optional<Instrument> instrument_of_flag(std::string_view sat_flag);

inline constexpr const char* kInputFile = "./land_input.dat";
inline constexpr const char* kOutputFile = "land_retrieval.csv";

// One run in the working directory.  Progress lines go to `out`, errors to
// `err`; `data` receives the data set the run loads, for the caller to free
// or not.  Returns the exit status: 0 when the pixel was processed
// (whatever its outcome), 1 when a file or value could not be read or
// written.  Every output is flushed and closed when it returns.
int run_single_pixel(std::ostream& out, std::ostream& err, std::optional<DataSet>& data);

}  // namespace aod
