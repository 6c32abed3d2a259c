#include "batch/summary.h"

#include "batch/command_line.h"

namespace aod::batch {

std::uint64_t Counts::rows() const {
  std::uint64_t n = 0;
  for (const std::uint64_t c : by_outcome) n += c;
  return n;
}

Counts& Counts::operator+=(const Counts& other) {
  for (std::size_t i = 0; i < kNumOutcomes; ++i) by_outcome[i] += other.by_outcome[i];
  return *this;
}

std::string summary_text(const Counts& counts, std::string_view item) {
  const std::uint64_t ok = counts.count(Outcome::ok);
  const std::uint64_t bad = counts.count(Outcome::bad_row);
  const std::uint64_t rows = counts.rows();
  const std::string one(item);
  const std::string many = one + "s";
  std::string s = std::string(kProgramName) + ": " + std::to_string(rows) + " " +
                  (rows == 1 ? one : many) + ": " + std::to_string(ok) + " inverted, " +
                  std::to_string(rows - ok - bad) + " not inverted, " + std::to_string(bad) +
                  " bad " + (bad == 1 ? one : many) + "\n";
  std::string reasons;
  for (std::size_t i = 0; i < kNumOutcomes; ++i) {
    const auto o = static_cast<Outcome>(i);
    if (o == Outcome::ok || o == Outcome::bad_row || counts.by_outcome[i] == 0) continue;
    reasons += reasons.empty() ? "  not inverted: " : ", ";
    reasons += std::string(outcome_code(o)) + " " + std::to_string(counts.by_outcome[i]);
  }
  if (!reasons.empty()) s += reasons + "\n";
  return s;
}

}  // namespace aod::batch
