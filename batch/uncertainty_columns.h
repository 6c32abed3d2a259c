// The batch program's uncertainty columns, when --uncertainty asks for
// them: the per-row input columns refw466_uncertainty, refw644_uncertainty
// and refw212_uncertainty (optional; without one a row takes the relative
// option), and the output columns aod553_uncertainty and the four
// sensitivities, after the others.  Without --uncertainty none of this is
// read or written, and such input columns pass through as any other.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "batch/csv.h"
#include "batch/rows.h"
#include "driver/core.h"
#include "driver/qa_flags.h"

namespace aod::batch {

// Asks `layout` for the uncertainty: its uncertainty input columns are
// taken from the pass-through columns.
void ask_uncertainty(Layout& layout, const UncertaintyOptions& options);

// Reads the row's uncertainty fields into r.given.  An empty field is "not
// given"; a field that is not a number makes a bad row (false, with
// r.reason and r.bad set).
bool parse_uncertainty_fields(const Layout& layout, const csv::Record& fields, RowResult& r);

// Computes r.uncertainty for a retrieved row and adds its qa bit.
void add_uncertainty(const DataSet& data, const PixelInput& px, const Layout& layout, RowResult& r);

// The uncertainties of many retrieved pixels (fill values where not ok),
// on `threads` threads (0: all); `given` is empty or one per pixel.
std::vector<AodUncertainty> uncertainties(const DataSet& data, std::span<const PixelInput> pixels,
                                          std::span<const PixelRetrieval> results,
                                          std::span<const GivenUncertainty> given,
                                          const UncertaintyOptions& options, unsigned threads);

// Counts the pixels of `u` that carry the nonlinear bit into by_qa_flag,
// the summary's counts by table entry.
template <typename Counts>
void count_nonlinear(std::span<const AodUncertainty> u, Counts& by_qa_flag);

// ",aod553_uncertainty,daod553_drefw466,...": the header's extra columns.
std::string uncertainty_header();
// The row's extra fields, each after a comma (empty unless the row is ok).
void append_uncertainty(std::string& out, const RowResult& r);

template <typename Counts>
void count_nonlinear(std::span<const AodUncertainty> u, Counts& by_qa_flag) {
  for (std::size_t f = 0; f < kNumQaFlags; ++f) {
    if (kQaFlags[f].flag != QaFlag::uncertainty_nonlinear) continue;
    for (const AodUncertainty& x : u) by_qa_flag[f] += x.any_nonlinear ? 1 : 0;
  }
}

}  // namespace aod::batch
