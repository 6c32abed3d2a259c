/*
 * Claims the uncertainty columns from the header's pass-through lists, then reads them row by row
 * into r.given, so ask_uncertainty must run after parse_header and before the rows.
 */
#include "pipeline/uncertainty_columns.h"

#include <algorithm>

#include "core/qa_flags.h"
#include "driver/text/text_records.h"

namespace aod::pipeline {

void ask_uncertainty(Layout& layout, const UncertaintyOptions& options) {
  layout.uncertainty = true;
  layout.uncertainty_options = options;
  for (std::size_t b = 0; b < 3; ++b) {
    const std::string_view name = kUncertainInputs[b].uncertainty;
    const auto it = std::find(layout.extra_names.begin(), layout.extra_names.end(), name);
    if (it == layout.extra_names.end()) continue;
    const auto k = static_cast<std::size_t>(it - layout.extra_names.begin());
    layout.uncertainty_field[b] = layout.extra[k];
    // Both lists lose entry k to stay parallel: with extra {11, 12} and k = 1, column 12 is
    // claimed and {11} remains.
    layout.extra.erase(layout.extra.begin() + static_cast<std::ptrdiff_t>(k));
    layout.extra_names.erase(it);
  }
}

bool parse_uncertainty_fields(const Layout& layout, const csv::Record& fields, RowResult& r) {
  for (std::size_t b = 0; b < 3; ++b) {
    // Set first, so a missing column or blank field stays "not given".
    r.given.refw[b] = kFill;
    const std::size_t f = layout.uncertainty_field[b];
    if (f == Layout::kNone) continue;
    // f is a header position, so the row must already have passed the field count check.
    std::string_view token = fields[f];
    while (!token.empty() && is_blank(token.front())) token.remove_prefix(1);
    while (!token.empty() && is_blank(token.back())) token.remove_suffix(1);
    if (token.empty()) continue;
    if (!text::parse_real(token, 0, r.given.refw[b])) {
      r.bad = BadRow::not_a_number;
      r.reason = std::string(kUncertainInputs[b].uncertainty) + " is not a number";
      return false;
    }
  }
  return true;
}

}  // namespace aod::pipeline
