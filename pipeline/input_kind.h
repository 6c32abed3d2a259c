// What an input that is not CSV text is, from its first bytes, so that the
// message says what the file is instead of what its first line lacks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace aod::pipeline {

// A sentence on what `head` (the first bytes of the input, up to a few KB)
// is when it cannot be CSV: a NetCDF or HDF5 file that was not read as a
// granule (from a pipe, or with a user block before its HDF5 signature),
// binary data (control bytes in the first line), or text whose lines end in carriage returns only.
// Nothing when it may be CSV.
std::optional<std::string> not_csv_reason(std::string_view head);

}  // namespace aod::pipeline
