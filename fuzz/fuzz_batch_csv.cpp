// The batch program's CSV reader: the first line as the header, every
// other record as a row, as the batch run splits them (a trailing carriage
// return removed).  A header is either a layout or a text::InputError; a
// row is either a pixel with a month of 1 to 12 or a bad row whose output
// line is one record of the output header's columns that gives back the
// id, the pass-through fields and the reason.  Before the header is
// read, the record ends of the input found by the record scanner (whole
// and a few bytes at a time) must be those of the plain byte loop of
// pipeline/record_end_reference.h.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"
#include "pipeline/csv.h"
#include "pipeline/rows.h"
#include "pipeline/record_end_reference.h"

namespace {

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The record ends of `text` against the byte loop, with and without a bound
// on quoted text: from each of its first kStarts bytes (a bound that keeps
// a long input quick), and from each record's start with the scanner fed
// the text `step` bytes at a time, as blocks are read.
void check_record_ends(std::string_view text, std::size_t step) {
  constexpr std::size_t npos = std::string_view::npos;
  constexpr std::size_t kStarts = 64;
  namespace reference = aod::csv::reference;
  for (const std::size_t max_quoted : {npos, std::size_t{24}}) {
    for (std::size_t pos = 0; pos < std::min(text.size(), kStarts); ++pos) {
      if (aod::csv::record_end(text, pos, max_quoted) !=
              reference::record_end(text, pos, max_quoted).end ||
          aod::csv::record_end_final(text, pos, max_quoted) !=
              reference::record_end_final(text, pos, max_quoted)) {
        aod::fuzz::property_failed();
      }
    }
    aod::csv::RecordScanner scanner(max_quoted);
    std::size_t pos = 0;
    scanner.start(pos);
    std::size_t n = 0;  // the bytes read so far
    while (pos < text.size()) {
      if (n <= pos) n = std::min(n + step, text.size());
      const std::string_view seen = text.substr(0, n);
      const std::size_t found = scanner.find(seen);
      if (found != reference::record_end(seen, pos, max_quoted).end) aod::fuzz::property_failed();
      if (found == npos && n < text.size()) {
        n = std::min(n + step, text.size());
        continue;
      }
      std::size_t end = found;
      if (end == npos) {
        end = reference::record_end_final(text, pos, max_quoted);
        if (scanner.end_at_input_end(text) != (end == text.size() ? npos : end)) {
          aod::fuzz::property_failed();
        }
      }
      pos = end + 1;
      scanner.start(pos);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = aod::fuzz::as_text(data, size);
  const std::string_view all(text);
  check_record_ends(all, 1 + (size == 0 ? 0 : data[0] % 32));
  const std::size_t nl = all.find('\n');
  const std::string_view header = strip_cr(all.substr(0, nl));
  aod::pipeline::Layout layout;
  try {
    layout = aod::pipeline::parse_header(header, "input");
  } catch (const aod::text::InputError&) {
    return 0;
  }
  aod::csv::Record header_fields;
  const std::string out_header = aod::pipeline::output_header(layout);
  if (!header_fields.split(out_header)) aod::fuzz::property_failed();
  const std::size_t columns = header_fields.size();
  std::size_t pos = nl == std::string_view::npos ? all.size() : nl + 1;
  aod::csv::Record fields;
  aod::csv::Record written;
  while (pos < all.size()) {
    std::size_t stop = aod::csv::record_end(all, pos);
    if (stop == std::string_view::npos) stop = all.size();
    const std::string_view line = strip_cr(all.substr(pos, stop - pos));
    pos = stop + 1;

    aod::PixelInput px;
    aod::pipeline::RowResult r;
    if (aod::pipeline::parse_row(line, layout, fields, px, r)) {
      if (px.month < 1 || px.month > 12) aod::fuzz::property_failed();
      continue;
    }
    r.outcome = aod::Outcome::bad_row;
    std::string out;
    aod::pipeline::append_row(out, layout, fields, "1", r);
    if (out.empty() || out.back() != '\n') aod::fuzz::property_failed();
    // The output line reads back as one record of the header's columns,
    // with the id and the pass-through fields as they were read.
    out.pop_back();
    if (aod::csv::record_end(out, 0) != std::string_view::npos) aod::fuzz::property_failed();
    if (!written.split(out) || written.size() != columns) aod::fuzz::property_failed();
    const auto field = [&](std::size_t k) { return k < fields.size() ? fields[k] : ""; };
    if (layout.id != aod::pipeline::Layout::kNone && written[0] != field(layout.id)) {
      aod::fuzz::property_failed();
    }
    for (std::size_t e = 0; e < layout.extra.size(); ++e) {
      if (written[1 + e] != field(layout.extra[e])) aod::fuzz::property_failed();
    }
    if (written[columns - 1] != r.reason) aod::fuzz::property_failed();
  }
  return 0;
}
