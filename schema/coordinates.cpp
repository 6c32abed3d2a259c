/*
 * Derives from kCoordinates the text of a variable's `coordinates` attribute and the test for
 * coordinate names.
 */
#include "schema/coordinates.h"

namespace aod {

std::string coordinates_attribute(std::string_view variable, bool row_times) {
  std::string s;
  auto add = [&](std::string_view name) {
    if (!s.empty()) s += ' ';
    s += name;
  };
  // One pass per shape, as table order differs: aod553 with row times gives "latitude longitude
  // time radiation_wavelength", though the table has radiation_wavelength before latitude.
  for (const Coordinate& c : kCoordinates) {
    if (c.shape == CoordinateShape::pixel) add(c.name);
  }
  for (const Coordinate& c : kCoordinates) {
    if (c.shape == CoordinateShape::row && row_times) add(c.name);
  }
  for (const Coordinate& c : kCoordinates) {
    if (c.shape == CoordinateShape::scalar && c.scalar_of == variable) add(c.name);
  }
  return s;
}

bool is_coordinate(std::string_view name, bool row_times) {
  for (const Coordinate& c : kCoordinates) {
    if (c.name == name && (c.shape != CoordinateShape::row || row_times)) return true;
  }
  return false;
}

}  // namespace aod
