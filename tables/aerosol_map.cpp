#include "tables/aerosol_map.h"

namespace aod {

void aerosol_map(text::LineReader& in, SeasonalAerosolMap& map,
                 std::vector<std::string>* warnings) {
  constexpr std::size_t kRowLine = 2 * kMapColumns - 1;  // (i1,359(1x,i1))
  for (AerosolMap& season : map.seasons) {
    in.skip();  // label line
    for (int j = 1; j <= kMapRows; ++j) {
      const std::string_view line = in.read_line();
      text::note_if_truncated(in, line, kRowLine, warnings);
      // Column k is the one-character I1 field at position 2k - 1; the
      // characters between the digits are ignored.  A full row of digits,
      // the usual one, is taken in one pass without a test per cell; any
      // other goes cell by cell, which reads blanks and names a bad field.
      if (line.size() >= kRowLine) {
        unsigned char misfit = 0;
        for (int k = 1; k <= kMapColumns; ++k) {
          const auto d =
              static_cast<unsigned char>(line[static_cast<std::size_t>(2 * k - 2)] - '0');
          misfit |= static_cast<unsigned char>(d > 9);
          season(k, j) = static_cast<std::int8_t>(d);
        }
        if (misfit == 0) continue;
      }
      for (int k = 1; k <= kMapColumns; ++k) {
        const auto pos = static_cast<std::size_t>(2 * k - 2);
        const char c = pos < line.size() ? line[pos] : ' ';
        if (c >= '0' && c <= '9') {
          season(k, j) = static_cast<std::int8_t>(c - '0');
        } else if (c == ' ') {
          season(k, j) = 0;
        } else {
          // Reports the error: a one-column field that is neither a digit
          // nor blank is no integer.
          season(k, j) = static_cast<std::int8_t>(text::read_fixed_int(in, line, 2 * k - 1, 1));
        }
      }
    }
  }
}

}  // namespace aod
