// The trace of one pixel as a JSON document, for `retrieve_land_aod_batch
// --explain ID` and the Python package.  The layout is described member by
// member in docs/explain_json.md; it changes only with kTraceSchemaVersion.
//
// Every real is written as the shortest decimal number that reads back as
// the same 32-bit float; a real that is not finite is written as one of the
// strings "NaN", "Infinity" or "-Infinity".  The sections of the stages the
// pixel did not reach are null.
#pragma once

#include <string>
#include <string_view>

#include "core/trace.h"
#include "core/uncertainty.h"

namespace aod {

inline constexpr int kTraceSchemaVersion = 1;

// The trace as JSON text with a final newline.  `id` names the pixel (the
// batch row's id); empty gives null.  `indent` < 0 writes one line.
std::string trace_json(const PixelTrace& trace, std::string_view id = {}, int indent = 2);

// The same with the optical depth's uncertainty, asked for: a member
// "uncertainty" after "results" (null unless the pixel was inverted), and
// the uncertainty's bits (uncertainty_qa_flags) among the results' flags
// and the outputs' where they are set.
std::string trace_json(const PixelTrace& trace, const AodUncertainty& uncertainty,
                       std::string_view id = {}, int indent = 2);

}  // namespace aod
