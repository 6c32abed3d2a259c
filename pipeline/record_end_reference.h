// Where a CSV record ends, found one byte at a time: the reference the
// record scanner of pipeline/csv.h is held to (its unit test and the batch
// CSV fuzz target), written as plainly as the rule reads so that it can be
// trusted by reading it.  The scanner itself never calls it.
#pragma once

#include <cstddef>
#include <string_view>

namespace aod::csv::reference {

struct RecordEnd {
  std::size_t end;  // csv::record_end
  bool open_quote;  // a quoted field still open where the text ends
};

// csv::record_end(text, pos, max_quoted), and whether a quoted field is
// open at the end of the text when no end was found.
inline RecordEnd record_end(std::string_view text, std::size_t pos,
                            std::size_t max_quoted = std::string_view::npos) {
  constexpr std::size_t npos = std::string_view::npos;
  const auto unclosed = [&] { return RecordEnd{text.find('\n', pos), false}; };
  bool in_quotes = false;
  bool field_start = true;  // only blanks and tabs since the record or field began
  for (std::size_t i = pos; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      // The field's next quote, or the last byte of the text, is where the
      // bound on quoted text is checked.
      const bool last = i + 1 == text.size();
      if ((c == '"' || last) && max_quoted != npos && i - pos >= max_quoted) return unclosed();
      if (c != '"') continue;
      if (last) return {npos, true};  // doubled or closing: the next byte says
      if (text[i + 1] == '"') {
        ++i;  // a doubled quote stays inside the field
      } else {
        in_quotes = false;
      }
      continue;
    }
    if (c == '\n') return {i, false};
    if (c == '"') {
      in_quotes = field_start;
      field_start = false;
    } else if (c == ',') {
      field_start = true;
    } else if (c != ' ' && c != '\t') {
      field_start = false;
    }
  }
  return {npos, in_quotes};
}

// csv::record_end_final(text, pos, max_quoted).
inline std::size_t record_end_final(std::string_view text, std::size_t pos,
                                    std::size_t max_quoted = std::string_view::npos) {
  const RecordEnd r = record_end(text, pos, max_quoted);
  std::size_t end = r.end;
  if (end == std::string_view::npos && r.open_quote) end = text.find('\n', pos);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace aod::csv::reference
