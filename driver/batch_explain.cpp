/*
 * Finds one row of the input by its id and turns the trace of its pixel into JSON. explain_row
 * walks the lines from the start and cuts them as the batch run does, so the row numbers of the
 * two agree. The first match ends the search.
 */
#include "driver/batch_explain.h"

#include "driver/trace.h"
#include "driver/trace_json.h"

namespace aod::batch {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string explain_row(const DataSet& data, std::string_view body, const Layout& layout,
                        std::string_view id) {
  const std::string_view wanted = trimmed(id);
  std::size_t pos = 0;
  for (std::uint64_t row = 1; pos < body.size(); ++row) {
    const std::size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    pos = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    PixelInput px;
    std::string_view row_id;
    std::string reason;
    const bool readable = parse_row(line, layout, px, row_id, reason);
    const std::string number = std::to_string(row);
    // Without an id column the row number is compared as text, so "7" finds row 7 but "07" does
    // not.
    if (layout.id == Layout::kNone) row_id = number;
    if (trimmed(row_id) != wanted) continue;
    // Tested only after the id has matched, so unreadable rows before the wanted one do not end
    // the search.
    if (!readable) {
      throw BatchError("row " + number + " (id " + std::string(wanted) +
                       ") cannot be read as a pixel: " + reason);
    }
    return trace_json(explain_pixel(data, px), wanted);
  }
  throw BatchError(layout.id == Layout::kNone
                       ? "no row " + std::string(wanted) +
                             " (the input has no id column: " + "rows are numbered from 1)"
                       : "no row has the id " + std::string(wanted));
}

}  // namespace aod::batch
