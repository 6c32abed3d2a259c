#include "batch/explain.h"

#include <array>
#include <cstdint>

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

// The input's lines one at a time, without their line ends.
class Lines {
 public:
  explicit Lines(ByteSource& input) : input_(input) {}

  bool next(std::string& line) {
    for (;;) {
      const std::size_t nl = held_.find('\n', pos_);
      if (nl != std::string::npos) {
        line.assign(held_, pos_, nl - pos_);
        pos_ = nl + 1;
        break;
      }
      held_.erase(0, pos_);
      pos_ = 0;
      std::array<char, 1 << 16> block;
      const std::size_t n = input_.read(block.data(), block.size());
      if (n == 0) {
        if (held_.empty()) return false;
        line = std::move(held_);
        held_.clear();
        break;
      }
      held_.append(block.data(), n);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
  }

 private:
  ByteSource& input_;
  std::string held_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string explain_row(const DataSet& data, ByteSource& input, const Layout& layout,
                        std::string_view id, const std::string& source) {
  const std::string wanted(trimmed(id));
  Lines lines(input);
  std::string line;
  for (std::uint64_t row = 1; lines.next(line); ++row) {
    PixelInput px;
    std::string_view row_id;
    std::string reason;
    const bool readable = parse_row(line, layout, px, row_id, reason);
    const std::string number = std::to_string(row);
    if (layout.id == Layout::kNone) row_id = number;
    if (trimmed(row_id) != wanted) continue;
    if (!readable) {
      // The header is line 1.
      throw text::InputError(
          source, static_cast<int>(row + 1),
          "row " + number + " (id " + wanted + ") cannot be read as a pixel: " + reason);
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
