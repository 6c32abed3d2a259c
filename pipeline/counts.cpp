/*
 * Keeps tallies by outcome, bad row and QA flag and merges two sets element by element; the row
 * total is derived from the outcomes alone.
 */
#include "pipeline/counts.h"

namespace aod::pipeline {

std::uint64_t Counts::rows() const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : by_outcome) n += c;
  return n;
}

// One call can raise several flag tallies, so their sum is not a row count.
void Counts::add(Outcome o, std::uint32_t qa_flags) {
  add(o);
  for (std::size_t f = 0; f < kNumQaFlags; ++f) {
    if ((qa_flags & qa_bit(kQaFlags[f].flag)) != 0) ++by_qa_flag[f];
  }
}

Counts& Counts::operator+=(const Counts& other) {
  for (std::size_t i = 0; i < kNumOutcomes; ++i) by_outcome[i] += other.by_outcome[i];
  for (std::size_t i = 0; i < by_bad_row.size(); ++i) by_bad_row[i] += other.by_bad_row[i];
  for (std::size_t i = 0; i < kNumQaFlags; ++i) by_qa_flag[i] += other.by_qa_flag[i];
  return *this;
}

}  // namespace aod::pipeline
