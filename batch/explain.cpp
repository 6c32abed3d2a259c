#include "batch/explain.h"

#include <array>
#include <cstdint>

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
  explicit Records(ByteSource& input) : input_(input) {}

  bool next(std::string& record) {
    for (;;) {
      const std::size_t end =
          pos_ < held_.size() ? csv::record_end(held_, pos_, kMaxQuotedBytes) : std::string::npos;
      if (end != std::string::npos) {
        record.assign(held_, pos_, end - pos_);
        pos_ = end + 1;
        break;
      }
      held_.erase(0, pos_);
      pos_ = 0;
      std::array<char, 1 << 16> block;
      const std::size_t n = done_ ? 0 : input_.read(block.data(), block.size());
      if (n == 0) {
        done_ = true;
        if (held_.empty()) return false;
        record = std::move(held_);
        held_.clear();
        break;
      }
      held_.append(block.data(), n);
    }
    if (!record.empty() && record.back() == '\r') record.pop_back();
    return true;
  }

 private:
  static constexpr std::size_t kMaxQuotedBytes = 1024 * 1024;
  ByteSource& input_;
  std::string held_;
  std::size_t pos_ = 0;
  bool done_ = false;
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

}  // namespace aod::batch
