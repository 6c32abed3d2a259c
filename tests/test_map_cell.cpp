// The map cell of a pixel's position: the half-degree offset, rounding of
// halves away from zero, and the edges of the map.
#include <gtest/gtest.h>

#include <limits>

#include "driver/pixel_inversion.h"

namespace {

TEST(MapCell, Examples) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float lon, lat;
    bool inside;
    int ilon, ilat;
  };
  const Case cases[] = {
      // The half-degree offset: nint(0.2 + 0.5) is 1, nint(0.2) would be 0.
      {0.2f, 0.2f, true, 182, 90},
      {-60.3f, -10.2f, true, 121, 101},
      {116.4f, 39.9f, true, 298, 51},
      // Halves round away from zero: nint(-0.5) is -1, nint(0.5) is 1.
      {-1.0f, 0.0f, true, 180, 90},
      {-0.5f, -0.5f, true, 181, 91},
      {0.0f, -1.0f, true, 182, 92},
      // Longitude -180 is column 1, one just below 179 column 360.
      {-180.0f, 0.0f, true, 1, 90},
      {178.99f, 0.0f, true, 360, 90},
      // 179 up to 180 give column 361, read as column 1; 180 itself gives
      // 362, read as column 2.
      {179.0f, 0.0f, true, 1, 90},
      {179.49f, 0.0f, true, 1, 90},
      {180.0f, 0.0f, true, 2, 90},
      // Latitude 90 gives row 0, read as row 1; -90 row 181, read as 180.
      {0.0f, 90.0f, true, 182, 1},
      {0.0f, 89.4f, true, 182, 1},
      {0.0f, -89.6f, true, 182, 180},
      {0.0f, -90.0f, true, 182, 180},
      // Outside the map, or not a position.
      {180.5f, 0.0f, false, 0, 0},
      {-180.1f, 0.0f, false, 0, 0},
      {0.0f, 90.01f, false, 0, 0},
      {0.0f, -91.0f, false, 0, 0},
      {nan, 0.0f, false, 0, 0},
      {0.0f, std::numeric_limits<float>::infinity(), false, 0, 0},
  };
  for (const Case& c : cases) {
    int ilon = 0;
    int ilat = 0;
    const bool inside = aod::map_cell(c.lat, c.lon, ilon, ilat);
    EXPECT_EQ(inside, c.inside) << "lon " << c.lon << " lat " << c.lat;
    if (!c.inside || !inside) continue;
    EXPECT_EQ(ilon, c.ilon) << "lon " << c.lon << " lat " << c.lat;
    EXPECT_EQ(ilat, c.ilat) << "lon " << c.lon << " lat " << c.lat;
  }
}

}  // namespace
