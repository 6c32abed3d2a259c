// The coordinates of a retrieved product, declared once: the band
// dimension's coordinate (the data set's band centres), the scalar
// wavelength of aod553, and each pixel's latitude and longitude as the
// retrieval took them (CF auxiliary coordinates), and, where the input
// gives scan times, the time of each pixel's row.  The NetCDF writer and
// the Python package's Dataset both build their coordinates from this
// table, and the `coordinates` attribute of every output variable is
// derived from it (coordinates_attribute).
//
// A granule's own coordinate variables (those of its pixel dimensions) are
// not rows here: every front end passes them on as the input has them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "schema/output_variables.h"

namespace aod {

enum class CoordinateShape : std::uint8_t {
  band,    // on the band dimension, which has the coordinate's name
  scalar,  // no dimension: one value for the variables that name it
  pixel,   // on the pixel dimensions, as the output variables
  row,     // on the pixel dimensions, each pixel the value of its row (of
           // the outermost dimension, the along-track lines); only in an
           // output whose input gives each row a time.  Not on the row
           // dimension alone: cdo would take that dimension for its time
           // axis and skip the per-band variables.
};

// Where a coordinate's values come from.
enum class CoordinateValue : std::uint8_t {
  band_centres,     // the data set's band centres (0.47, 0.55, 0.65, 2.1 um bands), um
  aod553_band,      // the centre of the 0.55 um band, um
  pixel_latitude,   // the latitude each pixel was retrieved at, degrees north
  pixel_longitude,  // the longitude each pixel was retrieved at, degrees east
  row_time,         // the start of the scan of each row, UTC (kRowTimeUnits)
};

struct Coordinate {
  std::string_view name;
  CoordinateShape shape;
  OutputType type;
  // The CF attributes, written in this order.
  std::string_view long_name;
  std::string_view standard_name;
  std::string_view units;
  CoordinateValue value;
  // A scalar coordinate: the one output variable whose `coordinates`
  // attribute names it.
  std::string_view scalar_of;
};

// The units of the row times: seconds of UTC days (86400 s each, as the
// CF standard calendar counts them) since the epoch of the L1B scan times,
// TAI-93.  A scan time in TAI-93 seconds counts the leap seconds since
// 1993 too; they are taken off (sensors/scan_times.h), so that any CF
// reader decodes the time to the UTC instant the file gives.
inline constexpr std::string_view kRowTimeUnits = "seconds since 1993-01-01 00:00:00";

// In the order the writer defines them.
inline constexpr std::array kCoordinates{
    Coordinate{"band", CoordinateShape::band, OutputType::float32, "band centre wavelength",
               "radiation_wavelength", "um", CoordinateValue::band_centres, ""},
    Coordinate{"radiation_wavelength", CoordinateShape::scalar, OutputType::float32,
               "wavelength of aod553", "radiation_wavelength", "um", CoordinateValue::aod553_band,
               "aod553"},
    Coordinate{"latitude", CoordinateShape::pixel, OutputType::float32, "latitude", "latitude",
               "degrees_north", CoordinateValue::pixel_latitude, ""},
    Coordinate{"longitude", CoordinateShape::pixel, OutputType::float32, "longitude", "longitude",
               "degrees_east", CoordinateValue::pixel_longitude, ""},
    Coordinate{"time", CoordinateShape::row, OutputType::float64, "start time of the scan", "time",
               kRowTimeUnits, CoordinateValue::row_time, ""},
};

// The band of aod553 (1-based, 1..NLWAV): its value is aod(2).
inline constexpr int kAod553Band = 2;

// The band dimension of the per-band variables: the row of shape band.
inline constexpr std::string_view kBandDimension = [] {
  for (const Coordinate& c : kCoordinates) {
    if (c.shape == CoordinateShape::band) return c.name;
  }
  return std::string_view{};
}();
static_assert(!kBandDimension.empty());

// The `coordinates` attribute of the output variable `variable`: the pixel
// coordinates, then the scalar coordinates of that variable, in table order,
// blank-separated; with `row_times` (an output whose rows have times), the
// row coordinates after the pixel ones.
std::string coordinates_attribute(std::string_view variable, bool row_times = false);

// Whether `name` is the name of a coordinate of the table that an output
// has: the row coordinates only in one whose rows have times (`row_times`).
bool is_coordinate(std::string_view name, bool row_times = false);

}  // namespace aod
