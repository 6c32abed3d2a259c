/*
 * Matches unit strings against blank-separated lists and stores an input value in its pixel.
 */
#include "schema/input_fields.h"

#include <cmath>

#include "tables/aerosol_map.h"

namespace aod {

namespace {

bool listed(std::string_view list, std::string_view word) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = list.find(' ', start);
    // A leading blank makes an empty first word, so " 1" accepts both "" and "1"; at the last
    // word, substr clamps the length.
    if (list.substr(start, end - start) == word) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

bool accepts_units(const InputField& field, std::string_view units) {
  return listed(field.accepted_units, units);
}

bool height_in_metres(std::string_view units) {
  return listed("m metre metres meter meters", units);
}

void set_input(PixelInput& pixel, const InputField& field, float value) {
  if (field.member != nullptr) {
    pixel.*field.member = value;
  } else {
    // A null member means the month: 7.0 gives 7, but 7.5 or 13 gives 0.
    pixel.month = month_of(static_cast<double>(value));
  }
}

}  // namespace aod
