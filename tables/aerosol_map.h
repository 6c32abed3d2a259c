// Seasonal aerosol-type map: one digit per one-degree cell, one version
// per season (DJF, MAM, JJA, SON).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "driver/text/text_records.h"
#include "tables/farray.h"

namespace aod {

inline constexpr int kMapColumns = 360;  // west to east
inline constexpr int kMapRows = 180;     // row 1 north, row 180 south
inline constexpr int kSeasons = 4;

// aerosol(k, j): digit of column k and row j for one season, 0 to 9.  One
// byte a cell: a quarter of the pages an int would take to fill.
using AerosolMap = FArray<std::int8_t, kMapColumns, kMapRows>;

inline constexpr std::array<const char*, kSeasons> mmms{"DJF", "MAM", "JJA", "SON"};

// All four seasons of the map file, read in one forward pass (724 lines:
// per season a label line and 180 rows laid out as (i1,359(1x,i1))).
struct SeasonalAerosolMap {
  SeasonalAerosolMap() = default;  // every digit 0
  // Every digit unset, for the reader that writes all of them.
  explicit SeasonalAerosolMap(Uninitialized u)
      : seasons{{AerosolMap(u), AerosolMap(u), AerosolMap(u), AerosolMap(u)}} {}

  std::array<AerosolMap, kSeasons> seasons;
};
// A last row cut short of its 719 characters adds a warning to `warnings`,
// if given.
void aerosol_map(text::LineReader& in, SeasonalAerosolMap& map,
                 std::vector<std::string>* warnings = nullptr);

// Season 1..4 of a month 1..12 (12, 1, 2 are season 1); 0 for any other
// month.  Inline: every front end's month rule asks it for every pixel.
constexpr int season_of_month(int imonth) {
  if (imonth < 1 || imonth > 12) return 0;
  const int m = imonth == 12 ? 0 : imonth;
  return m / 3 + 1;
}

// The month rule of every input: a month is 1 to 12, the months that have
// a season.  Any other is a bad input, whatever front end reads it.
constexpr bool valid_month(int imonth) { return season_of_month(imonth) != 0; }

}  // namespace aod
