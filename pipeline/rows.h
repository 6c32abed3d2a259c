// Batch retrieval, row level: the input CSV layout, the parsing of one row
// into a pixel, its retrieval through the retrieval core, and the output
// row.
//
// Input: RFC 4180 CSV, a header line naming the columns in any order (the
// eleven inputs of kInputFields, schema/input_fields.h, each once,
// optionally "id", and any others, which pass through), then one pixel per
// record.  A month is a whole number from 1 to 12, written as an integer
// or as a real ("8.0", "8e0"), as every front end takes it (month_of).
// Numbers are read with the same parser as the single-pixel program's
// input file, so a value reaches the retrieval with the same bits.
//
// Output: one line per input row, in input order (see output_header()).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"
#include "inversion/results.h"
#include "pipeline/csv.h"
#include "pipeline/input.h"
#include "schema/input_fields.h"

namespace aod::pipeline {

inline constexpr std::string_view kIdColumn = "id";

// Where each column sits in a row, as named by the header.  Columns the
// retrieval does not use pass through to the output, in input order.
struct Layout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::array<std::size_t, kNumInputFields> field{};  // by kInputFields order
  // The required columns (indices into kInputFields) in the order they
  // stand in a row, so that a row's first problem is the first a reader
  // sees; parse_header sets it.
  std::array<std::size_t, kNumInputFields> in_row_order = [] {
    std::array<std::size_t, kNumInputFields> order{};
    for (std::size_t c = 0; c < kNumInputFields; ++c) order[c] = c;
    return order;
  }();
  std::size_t id = kNone;                // kNone: no id column
  std::size_t fields = 0;                // columns in the header
  std::vector<std::size_t> extra;        // pass-through columns, in input order
  std::vector<std::string> extra_names;  // their names, as in the header
  // With an uncertainty asked for (pipeline/uncertainty_columns.h): where each
  // reflectance's own uncertainty column sits (kNone: none), and the
  // options for the rows without one.
  bool uncertainty = false;
  std::array<std::size_t, 3> uncertainty_field{kNone, kNone, kNone};
  UncertaintyOptions uncertainty_options;
};

// Reads the header line (without its line end) of the input named
// `source`, as an RFC 4180 record.  Names are compared exactly after
// removing surrounding blanks and tabs; a name that is neither a required
// column nor "id" is a pass-through column.  Throws text::InputError for
// `source` for a missing required column (suggesting the nearest
// pass-through name), a required column or "id" named twice, an empty
// name, a header that is not comma-separated (semicolons or tabs) or that
// cannot be read as CSV.
Layout parse_header(std::string_view header, const std::string& source);

// Reads the header line of `input` and parses it; an empty input is an
// error naming it.
Layout read_header_layout(InputFile& input);

// Why a row is a bad row: one kind per rule, for the summary.
enum class BadRow : std::uint8_t {
  empty_line,
  csv_syntax,  // an unclosed quote, text after a closing quote, a NUL byte
  field_count,
  empty_field,
  not_a_number,
  not_an_integer,
  month_range,
};
struct BadRowInfo {
  BadRow kind;
  std::string_view text;  // for the summary
};
inline constexpr std::array kBadRowKinds{
    BadRowInfo{BadRow::empty_line, "the line is empty"},
    BadRowInfo{BadRow::csv_syntax, "not readable as CSV"},
    BadRowInfo{BadRow::field_count, "wrong number of fields"},
    BadRowInfo{BadRow::empty_field, "an empty field"},
    BadRowInfo{BadRow::not_a_number, "a value that is not a number"},
    BadRowInfo{BadRow::not_an_integer, "a month that is not an integer"},
    BadRowInfo{BadRow::month_range, "a month outside 1 to 12"},
};
constexpr bool bad_row_kinds_in_order() {
  for (std::size_t i = 0; i < kBadRowKinds.size(); ++i) {
    if (static_cast<std::size_t>(kBadRowKinds[i].kind) != i) return false;
  }
  return true;
}
static_assert(bad_row_kinds_in_order());

// The result of one row.  `iproce` is -1 when the gate was not reached
// (bad rows, geometry outside the window).
struct RowResult {
  Outcome outcome = Outcome::bad_row;
  int iproce = -1;
  Results res;
  std::uint32_t qa_flags = 0;       // the core's quality flags (qa_flags.h)
  BadRow bad = BadRow::empty_line;  // bad rows only
  std::string reason;               // bad rows only
  GivenUncertainty given;           // the row's own reflectance uncertainties
  AodUncertainty uncertainty;       // when asked for
};

// Splits `line` (without its line end) into `fields` and reads the pixel's
// values.  Returns false and sets `r.reason` and `r.bad` when the line
// cannot be read as CSV (an unclosed quote, text after a closing quote, a
// NUL byte), the row has the wrong number of fields, a field is empty, a
// value cannot be read as its number, the month is not a whole number or
// it lies outside 1 to 12.
// `fields` keeps the row's fields for the output (id and pass-through
// columns), also for a bad row.
bool parse_row(std::string_view line, const Layout& layout, csv::Record& fields, PixelInput& px,
               RowResult& r);

// Retrieves one pixel of a valid row through the retrieval core.
void retrieve(const DataSet& data, const PixelInput& px, RowResult& out);

// Blanks and tabs, the characters trimmed around a field.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The output header line, without its line end: id, the pass-through
// columns of `layout`, then the results.
std::string output_header(const Layout& layout = {});
// The same for these pass-through columns, without the uncertainty's.
std::string output_header(const std::vector<std::string>& pass_through);

// Appends one output line, with its '\n': the id (the row's id field, or
// `row_number` when the layout has no id column), the pass-through fields
// of `fields` (empty where the row is too short), then `r`.  Fields that
// need it are quoted.
void append_row(std::string& out, const Layout& layout, const csv::Record& fields,
                std::string_view row_number, const RowResult& r);

}  // namespace aod::pipeline
