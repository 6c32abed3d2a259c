// What became of one pixel: one enum, and one table of its codes and
// sentences shared by every front end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace aod {

// The numeric values are stable: they are the status codes of the Python
// package and the flag values of the NetCDF output.
enum class Outcome : std::uint8_t {
  ok,                       // inverted
  outside_window,           // geometry outside the window: the gate is not reached
  outside_gate,             // 2.1 um reflectance outside the gate: processing path 0
  reflectance_guard,        // a reflectance at the fill value or above, or not a number
  outside_map,              // position not finite or outside -90..90 / -180..180
  bad_map_digit,            // procedure 1 and a map digit above 3
  angle_outside_table,      // an angle on no interval of its table axis
  height_outside_range,     // no equivalent wavelength for the surface height
  nonpositive_table_value,  // a value whose logarithm the height correction needs
  bad_row,                  // the input could not be read as a pixel (a month outside 1..12)
  missing_input,            // an input at its fill value or outside its valid range
  not_land,                 // the land/water mask of the input says other than land
  cloudy,                   // the input's cloud mask says cloudy or probably cloudy
};

struct OutcomeInfo {
  Outcome outcome;
  std::string_view code;      // machine-readable, one word with underscores
  std::string_view sentence;  // for the user
};

inline constexpr std::array kOutcomes{
    OutcomeInfo{Outcome::ok, "ok", "inverted"},
    OutcomeInfo{Outcome::outside_window, "outside_window",
                "the solar zenith is outside 0 to 84 degrees, the view zenith outside 0 to 72 "
                "degrees, or an angle is not a number"},
    OutcomeInfo{Outcome::outside_gate, "outside_gate",
                "the 2.1 um reflectance is outside the gate of both procedures"},
    OutcomeInfo{Outcome::reflectance_guard, "reflectance_guard",
                "a reflectance is 99999 or above, or not a number"},
    OutcomeInfo{Outcome::outside_map, "outside_map",
                "the position is not finite or lies outside latitude -90..90 / longitude "
                "-180..180"},
    OutcomeInfo{Outcome::bad_map_digit, "bad_map_digit",
                "the aerosol-type map holds a digit above 3 at the pixel's cell"},
    OutcomeInfo{Outcome::angle_outside_table, "angle_outside_table",
                "an observed angle lies outside its lookup-table axis"},
    OutcomeInfo{Outcome::height_outside_range, "height_outside_range",
                "the surface height is not finite or too far from sea level for the height "
                "correction"},
    OutcomeInfo{Outcome::nonpositive_table_value, "nonpositive_table_value",
                "an interpolated path reflectance, transmission or backscatter ratio is not "
                "positive"},
    OutcomeInfo{Outcome::bad_row, "bad_row", "the input could not be read as a pixel"},
    OutcomeInfo{Outcome::missing_input, "missing_input",
                "an input is at its fill value or outside its valid range"},
    OutcomeInfo{Outcome::not_land, "not_land",
                "the land/water mask says the pixel is not land: it is not retrieved"},
    OutcomeInfo{Outcome::cloudy, "cloudy",
                "the cloud mask says the pixel is cloudy or probably cloudy: it is not "
                "retrieved"},
};
inline constexpr std::size_t kNumOutcomes = kOutcomes.size();

constexpr const OutcomeInfo& outcome_info(Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}
constexpr std::string_view outcome_code(Outcome outcome) { return outcome_info(outcome).code; }
constexpr std::string_view describe(Outcome outcome) { return outcome_info(outcome).sentence; }

// The table lists the outcomes in the order of their values.
constexpr bool outcomes_in_order() {
  for (std::size_t i = 0; i < kNumOutcomes; ++i) {
    if (static_cast<std::size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return true;
}
static_assert(outcomes_in_order());

}  // namespace aod
