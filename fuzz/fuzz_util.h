// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace aod::fuzz {

// Stops the process the way a sanitizer report does, so that libFuzzer
// keeps the input that broke a property.
[[noreturn]] inline void property_failed() { __builtin_trap(); }

// The input as text, bytes unchanged.
inline std::string as_text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The lines of `text` repeated in turn until `lines` lines are written, so
// that a short input becomes a file of full length.  An input without a
// line end counts as one line; an empty input stays empty.
inline std::string repeat_lines(std::string_view text, int lines) {
  std::string out;
  if (text.empty()) return out;
  std::size_t pos = 0;
  for (int n = 0; n < lines; ++n) {
    if (pos >= text.size()) pos = 0;
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    out.append(text.substr(pos, end - pos));
    out += '\n';
    pos = end + 1;
  }
  return out;
}

}  // namespace aod::fuzz
