/*
 * Builds the text of a run's closing summary from its counts, and the warning lines of a loaded
 * data set. Both functions only return a string, so the caller decides where it goes. A line that
 * would have no entries is left out, and each line ends with its own newline.
 */
#include "batch/summary.h"

#include "batch/command_line.h"
#include "driver/text/shown_text.h"

namespace aod::batch {

std::string summary_text(const pipeline::Counts& counts, std::string_view item) {
  const std::uint64_t ok = counts.count(Outcome::ok);
  const std::uint64_t bad = counts.count(Outcome::bad_row);
  const std::uint64_t rows = counts.rows();
  const std::string one(item);
  const std::string many = one + "s";
  // The middle figure is what remains after the other two: 10 rows with 6 ok and 1 bad give 3 not
  // inverted.
  std::string s = std::string(kProgramName) + ": " + std::to_string(rows) + " " +
                  (rows == 1 ? one : many) + ": " + std::to_string(ok) + " inverted, " +
                  std::to_string(rows - ok - bad) + " not inverted, " + std::to_string(bad) +
                  " bad " + (bad == 1 ? one : many) + "\n";
  std::string reasons;
  for (std::size_t i = 0; i < kNumOutcomes; ++i) {
    const auto o = static_cast<Outcome>(i);
    if (o == Outcome::ok || o == Outcome::bad_row || counts.by_outcome[i] == 0) continue;
    // An empty string marks the first entry, which takes the heading; later entries take a comma.
    reasons += reasons.empty() ? "  not inverted: " : ", ";
    reasons += std::string(outcome_code(o)) + " " + std::to_string(counts.by_outcome[i]);
  }
  if (!reasons.empty()) s += reasons + "\n";
  std::string flags;
  for (std::size_t f = 0; f < kNumQaFlags; ++f) {
    if (counts.by_qa_flag[f] == 0) continue;
    flags += flags.empty() ? "  qa_flags: " : ", ";
    flags += std::string(kQaFlags[f].code) + " " + std::to_string(counts.by_qa_flag[f]);
  }
  if (!flags.empty()) s += flags + "\n";
  if (counts.all_bad()) {
    // The strict comparison keeps the lowest index on a tie: counts 2, 5, 5 choose index 1. The
    // same index picks the text, so kBadRowKinds must keep the order of by_bad_row.
    std::size_t most = 0;
    for (std::size_t k = 1; k < counts.by_bad_row.size(); ++k) {
      if (counts.by_bad_row[k] > counts.by_bad_row[most]) most = k;
    }
    s += "  every row is a bad row; the most frequent reason: " +
         std::string(pipeline::kBadRowKinds[most].text) + " (" +
         std::to_string(counts.by_bad_row[most]) +
         (counts.by_bad_row[most] == 1 ? " row)\n" : " rows)\n");
  }
  return s;
}

std::string data_set_warnings(const DataSet& data, const std::filesystem::path& data_dir) {
  const std::string prefix = std::string(kProgramName) + ": warning: ";
  std::string s;
  if (data.urban_missing()) {
    s += prefix + escape_name(data_file_path(data_dir, kUrbanFile)) +
         " not found: every urban percentage is 0, as in the single-pixel program\n";
  }
  for (const std::string& w : data.warnings()) s += prefix + escape_name(w) + '\n';
  return s;
}

}  // namespace aod::batch
