#include "batch/explain.h"

#include "batch/pipeline.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <system_error>
#include <vector>

#include "batch/csv.h"
#include "driver/text_records.h"
#include "driver/trace.h"
#include "driver/trace_json.h"

namespace aod::batch {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The input's records one at a time, without their line ends, cut where
// the pass over the rows cuts them (a line end inside a quoted field
// belongs to its record; a quote still open after kMaxQuotedBytes is
// taken as unclosed).
class Records {
 public:
  explicit Records(ByteSource& input) : input_(input) { scanner_.start(0); }

  bool next(std::string& record) {
    for (;;) {
      const std::size_t end = pos_ < held_.size() ? scanner_.find(held_) : std::string::npos;
      if (end != std::string::npos) {
        record.assign(held_, pos_, end - pos_);
        pos_ = end + 1;
        scanner_.start(pos_);
        break;
      }
      if (done_) {
        if (pos_ >= held_.size()) return false;
        // The last record; a quote still open ends it at its line end.
        const std::size_t last = csv::record_end_final(held_, pos_, kMaxQuotedBytes);
        record.assign(held_, pos_, last - pos_);
        pos_ = last + 1;
        scanner_.start(pos_);
        break;
      }
      held_.erase(0, pos_);
      scanner_.drop_front(pos_);
      pos_ = 0;
      std::array<char, 1 << 16> block;
      const std::size_t n = input_.read(block.data(), block.size());
      if (n == 0) {
        done_ = true;
        continue;
      }
      held_.append(block.data(), n);
    }
    if (!record.empty() && record.back() == '\r') record.pop_back();
    return true;
  }

 private:
  ByteSource& input_;
  std::string held_;
  std::size_t pos_ = 0;
  bool done_ = false;
  csv::RecordScanner scanner_{kMaxQuotedBytes};
};

}  // namespace

std::string explain_row(const DataSet& data, ByteSource& input, const Layout& layout,
                        std::string_view id, const std::string& source) {
  const std::string wanted(trimmed(id));
  Records records(input);
  std::string record;
  csv::Record fields;
  RowResult r;
  for (std::uint64_t row = 1; records.next(record); ++row) {
    PixelInput px;
    const bool readable = parse_row(record, layout, fields, px, r);
    const std::string number = std::to_string(row);
    std::string_view row_id = number;
    if (layout.id != Layout::kNone) {
      row_id = layout.id < fields.size() ? fields[layout.id] : std::string_view{};
    }
    if (trimmed(row_id) != wanted) continue;
    if (!readable) {
      throw text::InputError(
          source, 0,
          "row " + number + " (id " + wanted + ") cannot be read as a pixel: " + r.reason);
    }
    return trace_json(explain_pixel(data, px), wanted);
  }
  throw text::InputError(
      source, 0,
      layout.id == Layout::kNone
          ? "no row " + wanted + " (the input has no id column: rows are numbered from 1)"
          : "no row has the id " + wanted);
}

std::string explain_granule_pixel(const DataSet& data, const granule::GranuleReader& granule,
                                  std::string_view id) {
  const std::vector<granule::Dimension>& dims = granule.dims();
  std::string shape;
  for (const granule::Dimension& d : dims) {
    shape += (shape.empty() ? "" : ", ") + d.name + " " + std::to_string(d.length);
  }
  const std::string wanted(trimmed(id));
  const std::string usage =
      "--explain " + wanted + " names no pixel of the granule: give its indices from 0 along (" +
      (dims.empty() ? std::string("no dimensions: 0") : shape) + "), separated by commas";

  // The indices, outermost first.
  std::vector<std::size_t> index;
  std::string_view rest = wanted;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = trimmed(rest.substr(0, comma));
    std::size_t v = 0;
    const auto r = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || r.ec != std::errc() || r.ptr != part.data() + part.size()) {
      throw text::InputError(granule.path(), 0, usage);
    }
    index.push_back(v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const bool scalar = dims.empty() && index == std::vector<std::size_t>{0};
  if (!scalar && index.size() != dims.size()) throw text::InputError(granule.path(), 0, usage);
  std::size_t offset = 0;  // within the row of the leading index
  for (std::size_t k = 0; k < dims.size(); ++k) {
    if (index[k] >= dims[k].length) throw text::InputError(granule.path(), 0, usage);
    if (k > 0) offset = offset * dims[k].length + index[k];
  }

  const std::size_t row = dims.empty() ? 0 : index[0];
  std::vector<PixelInput> pixels(granule.row_pixels());
  std::vector<std::uint8_t> missing(granule.row_pixels());
  granule.read_rows(row, 1, pixels, missing);
  if (missing[offset] != 0) {
    throw text::InputError(granule.path(), 0,
                           "the pixel at " + wanted +
                               " has an input at its fill value or outside its valid range: "
                               "it is not retrieved (status missing_input)");
  }
  return trace_json(explain_pixel(data, pixels[offset]), wanted);
}

}  // namespace aod::batch
