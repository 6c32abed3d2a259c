// The inputs of a pixel, declared once: name, the PixelInput member, the
// kind of unit and the units accepted, the range in which the retrieval
// can invert it, whether one value may stand for every pixel, and how a
// missing value is recognised.  The CSV header, the NetCDF granule reader,
// the Python package and the documentation all take the inputs from here.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/core.h"
#include "tables/aerosol_map.h"

namespace aod {

enum class UnitKind : std::uint8_t { reflectance, angle, latitude, longitude, height, month };

// How a value is known to be missing.  In a NetCDF granule (and in
// Python): at its _FillValue or missing_value, NaN where the variable has
// either (xarray decodes a fill into NaN, so a NaN there cannot be told
// from one), outside valid_min / valid_max / valid_range, and, in Python,
// masked in a masked array.  Such a pixel gets missing_input and is not
// retrieved.  The CSV has no fill: an empty or unreadable field is a bad
// row.
enum class FillRule : std::uint8_t {
  cf_fill_and_range,  // the CF attributes above
  month_rule,         // the same, and a month outside 1 to 12 is a bad input
};

struct InputField {
  std::string_view name;  // CSV column, NetCDF variable, Python keyword
  float PixelInput::*member;  // null for the month (PixelInput::month, an integer)
  UnitKind unit;
  std::string_view units;           // canonical units of the value the retrieval takes
  std::string_view accepted_units;  // blank-separated; "" stands for no units attribute
  std::string_view expected_units;  // how a message names the accepted units
  // The range in which the retrieval can invert the value (outside it the
  // outcome says why); for the documentation and the Python attributes.
  float retrieval_min;
  float retrieval_max;
  bool scalar_allowed;  // one value may stand for every pixel of a granule
  FillRule fill;
  std::string_view long_name;
};

inline constexpr float kNoLimit = 3.4028235e38f;
inline constexpr std::string_view kDimensionless = "1 or none (a dimensionless value)";

// In the order of the single-pixel program's input file.
inline constexpr std::array<InputField, 11> kInputFields{{
    {"refw466", &PixelInput::refw466, UnitKind::reflectance, "1", " 1", kDimensionless, -kNoLimit,
     99999.0f, false, FillRule::cf_fill_and_range, "TOA reflectance at 0.47 um (VIIRS: 0.488 um)"},
    {"refw644", &PixelInput::refw644, UnitKind::reflectance, "1", " 1", kDimensionless, -kNoLimit,
     99999.0f, false, FillRule::cf_fill_and_range, "TOA reflectance at 0.65 um (VIIRS: 0.670 um)"},
    {"refw212", &PixelInput::refw212, UnitKind::reflectance, "1", " 1", kDimensionless, 0.01f,
     99999.0f, false, FillRule::cf_fill_and_range, "TOA reflectance at 2.1 um (VIIRS: 2.257 um)"},
    {"solar_zenith", &PixelInput::solar_zenith, UnitKind::angle, "degree", "degree degrees",
     "degrees", 0.0f, 84.0f, false, FillRule::cf_fill_and_range, "solar zenith angle"},
    {"solar_azimuth", &PixelInput::solar_azimuth, UnitKind::angle, "degree", "degree degrees",
     "degrees", -kNoLimit, kNoLimit, false, FillRule::cf_fill_and_range, "solar azimuth angle"},
    {"view_zenith", &PixelInput::view_zenith, UnitKind::angle, "degree", "degree degrees",
     "degrees", 0.0f, 72.0f, false, FillRule::cf_fill_and_range, "view zenith angle"},
    {"view_azimuth", &PixelInput::view_azimuth, UnitKind::angle, "degree", "degree degrees",
     "degrees", -kNoLimit, kNoLimit, false, FillRule::cf_fill_and_range, "view azimuth angle"},
    {"longitude", &PixelInput::longitude, UnitKind::longitude, "degrees_east",
     "degree degrees degrees_east degree_east degree_E degrees_E", "degrees_east", -180.0f, 180.0f,
     false, FillRule::cf_fill_and_range, "longitude"},
    {"latitude", &PixelInput::latitude, UnitKind::latitude, "degrees_north",
     "degree degrees degrees_north degree_north degree_N degrees_N", "degrees_north", -90.0f, 90.0f,
     false, FillRule::cf_fill_and_range, "latitude"},
    {"height_km", &PixelInput::height_km, UnitKind::height, "km",
     "km kilometre kilometres kilometer kilometers m metre metres meter meters", "km or m",
     -kNoLimit, kNoLimit, true, FillRule::cf_fill_and_range, "surface height above sea level"},
    {"month", nullptr, UnitKind::month, "1", " 1", kDimensionless, 1.0f, 12.0f, true,
     FillRule::month_rule, "month of the observation"},
}};
inline constexpr std::size_t kNumInputFields = kInputFields.size();

// Whether `units` is among the units accepted for `field` (an absent
// attribute is accepted for every input).
bool accepts_units(const InputField& field, std::string_view units);
// Whether a height in `units` is in metres (to be divided by 1000).
bool height_in_metres(std::string_view units);

// A height in metres as the retrieval takes it, in km: divided in double
// precision and rounded once to float, by every reader of metres.
inline constexpr double kMetresPerKilometre = 1000.0;
inline float height_km_of_metres(double metres) {
  return static_cast<float>(metres / kMetresPerKilometre);
}

// Sets the input `field` of `pixel` from `value`, as every front end does:
// a real input takes the float; the month takes an integer value (see
// month_of).
void set_input(PixelInput& pixel, const InputField& field, float value);

// The month a value stands for: the value where it is an integer from 1 to
// 12 (a float holding such an integer too), otherwise 0, which the
// retrieval gives the outcome bad_row (tables/aerosol_map.h: valid_month).
inline int month_of(int value) { return valid_month(value) ? value : 0; }
// Inline: the granule and array readers ask it for every pixel.
inline int month_of(double value) {
  if (!(value >= 1.0 && value <= 12.0) || value != std::floor(value)) return 0;
  return month_of(static_cast<int>(value));
}

}  // namespace aod
