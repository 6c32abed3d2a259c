// Pixels by outcome, bad row and quality flag: what a run counts as its
// blocks stream, and what its summary and the Python package report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "core/qa_flags.h"
#include "driver/outcome.h"
#include "pipeline/rows.h"

namespace aod::pipeline {

struct Counts {
  std::array<std::uint64_t, kNumOutcomes> by_outcome{};
  std::array<std::uint64_t, kBadRowKinds.size()> by_bad_row{};  // bad rows by kind
  std::array<std::uint64_t, kNumQaFlags> by_qa_flag{};          // rows with each flag set
  std::uint64_t rows() const;
  std::uint64_t count(Outcome o) const { return by_outcome[static_cast<std::size_t>(o)]; }
  void add(Outcome o) { ++by_outcome[static_cast<std::size_t>(o)]; }
  // Counts a pixel's outcome and its quality flags.
  void add(Outcome o, std::uint32_t qa_flags);
  void add(BadRow kind) { ++by_bad_row[static_cast<std::size_t>(kind)]; }
  Counts& operator+=(const Counts& other);
  // Every row of a non-empty input was a bad row.
  bool all_bad() const { return rows() > 0 && count(Outcome::bad_row) == rows(); }
};

}  // namespace aod::pipeline
