// Batch retrieval, row level: the input CSV layout, the parsing of one row
// into a pixel, its retrieval through the retrieval core, and the output
// row.
//
// Input: a header line naming the columns in any order (the eleven of
// kInputColumns, each once, and optionally "id"), then one pixel per line.
// Numbers are read with the same parser as the single-pixel program's
// input file, so a value reaches the retrieval with the same bits.
//
// Output: one line per input row, in input order (see output_header()).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "driver/core.h"
#include "inversion/results.h"

namespace aod::batch {

// The required input columns, in the order of the single-pixel program's
// input file.
inline constexpr std::size_t kNumInputColumns = 11;
inline constexpr std::array<std::string_view, kNumInputColumns> kInputColumns{
    "refw466",      "refw644",   "refw212",  "solar_zenith", "solar_azimuth", "view_zenith",
    "view_azimuth", "longitude", "latitude", "height_km",    "month"};
inline constexpr std::string_view kIdColumn = "id";

// Where each column sits in a row, as named by the header.
struct Layout {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::array<std::size_t, kNumInputColumns> field{};  // by kInputColumns order
  std::size_t id = kNone;                             // kNone: no id column
  std::size_t fields = 0;                             // columns in the header
};

// Reads the header line (without its line end) of the input named
// `source`.  Names are compared exactly after removing surrounding blanks
// and tabs.  Throws text::InputError for `source` naming every unknown,
// duplicated or missing column, or an empty name.
Layout parse_header(std::string_view header, const std::string& source);

// The result of one row.  `iproce` is -1 when the gate was not reached
// (bad rows, geometry outside the window).
struct RowResult {
  Outcome outcome = Outcome::bad_row;
  int iproce = -1;
  Results res;
  std::string reason;  // bad rows only; never holds a comma or a double quote
};

// Splits `line` (without its line end) into the pixel's values.  Returns
// false and sets `reason` when the row has the wrong number of fields, a
// field is empty, a value cannot be read as its number, or the month lies
// outside 1 to 12.  `id` is set to the raw id field whenever the row has
// one, even when it is bad.
bool parse_row(std::string_view line, const Layout& layout, PixelInput& px, std::string_view& id,
               std::string& reason);

// Retrieves one pixel of a valid row through the retrieval core.
void retrieve(const DataSet& data, const PixelInput& px, RowResult& out);

// Blanks and tabs, the characters trimmed around a field.
constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The output header line, without its line end.
std::string output_header();

// Appends one output line, with its '\n', for `id` and `r`.
void append_row(std::string& out, std::string_view id, const RowResult& r);

}  // namespace aod::batch
