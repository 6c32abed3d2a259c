// The batch program's CSV reader: the first line as the header, every
// other line as a row, as the batch run splits them (a trailing carriage
// return removed).  A header is either a layout or a text::InputError; a row is
// either a pixel with a month of 1 to 12 or a bad row whose output line
// has the output header's columns and one line end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "batch/rows.h"
#include "driver/text_records.h"
#include "fuzz/fuzz_util.h"

namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = aod::fuzz::as_text(data, size);
  const std::string_view all(text);
  const std::size_t nl = all.find('\n');
  const std::string_view header = strip_cr(all.substr(0, nl));
  aod::batch::Layout layout;
  try {
    layout = aod::batch::parse_header(header, "input");
  } catch (const aod::text::InputError&) {
    return 0;
  }
  static const std::string out_header = aod::batch::output_header();
  static const auto columns = std::count(out_header.begin(), out_header.end(), ',');
  std::size_t pos = nl == std::string_view::npos ? all.size() : nl + 1;
  while (pos < all.size()) {
    std::size_t stop = all.find('\n', pos);
    if (stop == std::string_view::npos) stop = all.size();
    const std::string_view line = strip_cr(all.substr(pos, stop - pos));
    pos = stop + 1;

    aod::PixelInput px;
    std::string_view id;
    aod::batch::RowResult r;
    if (aod::batch::parse_row(line, layout, px, id, r.reason)) {
      if (px.month < 1 || px.month > 12) aod::fuzz::property_failed();
      continue;
    }
    if (r.reason.find_first_of(",\"") != std::string::npos) aod::fuzz::property_failed();
    r.outcome = aod::Outcome::bad_row;
    std::string out;
    aod::batch::append_row(out, layout.id == aod::batch::Layout::kNone ? "1" : id, r);
    if (out.empty() || out.back() != '\n' || out.find('\n') != out.size() - 1) {
      aod::fuzz::property_failed();
    }
    if (std::count(out.begin(), out.end(), ',') != columns) aod::fuzz::property_failed();
  }
  return 0;
}
