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

#include "core/core.h"
#include "core/qa_flags.h"
#include "pipeline/csv.h"
#include "pipeline/rows.h"

namespace aod::pipeline {

// Asks `layout` for the uncertainty: its uncertainty input columns are
// taken from the pass-through columns.
void ask_uncertainty(Layout& layout, const UncertaintyOptions& options);

// Reads the row's uncertainty fields into r.given.  An empty field is "not
// given"; a field that is not a number makes a bad row (false, with
// r.reason and r.bad set).
bool parse_uncertainty_fields(const Layout& layout, const csv::Record& fields, RowResult& r);

// ",aod553_uncertainty,daod553_drefw466,...": the header's extra columns.
std::string uncertainty_header();
// The row's extra fields, each after a comma (empty unless the row is ok).
void append_uncertainty(std::string& out, const PixelRetrieval& r, const AodUncertainty& u);

}  // namespace aod::pipeline
