// The progress bar of a batch run on a terminal.
#pragma once

#include <cstdint>
#include <string>

namespace aod::pipeline {

// Where a pass over the rows stands.  The input is read as a stream, so
// the rows to come are not known: the fraction done is that of the input's
// bytes, when its size is known (a regular file).
struct Progress {
  std::uint64_t rows = 0;         // rows written
  std::uint64_t bytes = 0;        // input bytes behind them
  std::uint64_t total_bytes = 0;  // the input's size; 0 when unknown (a pipe)
};

// One progress bar line (without line end or carriage return), after
// `seconds` of the pass: the bar and percentage (when the size is known),
// the rows done, and once a rate can be told, the rate and time left.
std::string progress_line(const Progress& p, double seconds);

}  // namespace aod::pipeline
