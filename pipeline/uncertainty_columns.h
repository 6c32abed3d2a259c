// The batch program's uncertainty input columns, when --uncertainty asks
// for them: the per-row refw466_uncertainty, refw644_uncertainty and
// refw212_uncertainty (optional; without one a row takes the relative
// option).  Without --uncertainty they are not read, and pass through as
// any other column.  The output columns are the schema's
// (schema/output_variables.h, kUncertaintyVariables).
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

}  // namespace aod::pipeline
