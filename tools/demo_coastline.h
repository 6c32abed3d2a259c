// Land and water of the demo scenes from the GSHHS shore polygons that
// Debian's python-cartopy-data installs (the files the quick-looks draw):
// the level-1 polygons bound the continents and islands, the level-2
// polygons the lakes inside them.  A position is land when it lies inside
// a level-1 polygon and outside every level-2 one; the islands inside
// lakes (level 3) are too small at these resolutions to matter and are
// taken as lake.
#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace aod::demo {

// The shore polygons' folder, as python-cartopy-data installs it.
inline constexpr const char* kGshhsDir = "/usr/share/cartopy/data/shapefiles/gshhs";
// The files under it: the crude continents and the low-resolution lakes.
inline constexpr const char* kGshhsLandFile = "c/GSHHS_c_L1.shp";
inline constexpr const char* kGshhsLakeFile = "l/GSHHS_l_L2.shp";

// A shore file that is missing or not a polygon shapefile.
struct CoastlineError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The polygons of one ESRI shapefile of type 5 (polygon), each record's
// rings taken together under the even-odd rule.  Positions are degrees
// east (x) and north (y), as the GSHHS files store them.
class PolygonSet {
 public:
  // Reads `path`; throws CoastlineError naming it.
  explicit PolygonSet(const std::filesystem::path& path);
  // Whether (lat, lon) lies inside one of the polygons; lon in [-180, 180].
  bool contains(double lat, double lon) const;
  std::size_t size() const { return polygons_.size(); }

 private:
  struct Edge {
    double x0, y0, x1, y1;
  };
  struct Polygon {
    double xmin, ymin, xmax, ymax;
    // The edges crossing each band of kBandDeg degrees of latitude from
    // ymin: a position tests only those of its band.
    std::vector<std::vector<Edge>> bands;
  };
  static constexpr double kBandDeg = 0.5;
  // The polygons whose bounding box meets each cell of kCellDeg degrees
  // (longitude fastest from -180, latitude from -90): a position tests
  // only those of its cell.
  static constexpr double kCellDeg = 5.0;
  static constexpr int kCellsX = 72;
  static constexpr int kCellsY = 36;
  static int cell_x(double lon);
  static int cell_y(double lat);
  std::vector<Polygon> polygons_;
  std::vector<std::vector<std::size_t>> cells_;
};

// What the shore polygons say of a position.
enum class Surface { land, sea, lake };

class Coastline {
 public:
  // Reads the two files under `gshhs_dir`; throws CoastlineError.
  explicit Coastline(const std::filesystem::path& gshhs_dir = kGshhsDir);
  // The surface at (lat, lon), degrees; any longitude, wrapped to
  // [-180, 180).
  Surface at(double lat, double lon) const;

 private:
  PolygonSet land_;
  PolygonSet lakes_;
};

}  // namespace aod::demo
