// The ESRI shapefile's main file (.shp), as far as polygons go: a 100-byte
// header (file code 9994 and the length in 16-bit words, big-endian; the
// version 1000 and the shape type, little-endian), then records of an
// 8-byte big-endian header (record number, content length in 16-bit words)
// and a little-endian content: the shape type, and for a polygon (type 5)
// its bounding box (four doubles), the number of parts and of points, the
// index of each part's first point and the points as (x, y) doubles.  A
// null shape (type 0) is only its type.
#include "tools/demo_coastline.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "driver/text/text_records.h"

namespace aod::demo {

namespace {

// Decides whether a position is sea, land or lake by ray casting against polygons loaded from two
// shapefiles. Loading walks the records through a bounds-checked reader, sorts each polygon's
// edges into latitude bands, then files the polygons under the grid cells their boxes touch. A
// query narrows down the same way: cell, bounding box, band, then edge crossings. The formulas
// that fill bands and cells must agree with those that look them up, or edges and polygons would
// be missed.
constexpr std::int32_t kFileCode = 9994;
constexpr std::int32_t kVersion = 1000;
constexpr std::int32_t kNullShape = 0;
constexpr std::int32_t kPolygonShape = 5;
constexpr std::size_t kHeaderBytes = 100;

// Holds a view of the data and a reference to the path, so both must outlive it.
class Bytes {
 public:
  Bytes(std::string_view data, const std::string& path) : data_(data), path_(path) {}
  std::size_t size() const { return data_.size(); }
  std::uint32_t u32(std::size_t at, bool big_endian) const {
    need(at, 4);
    unsigned char b[4];
    std::memcpy(b, data_.data() + at, 4);
    // Built by shifts, so the result does not depend on the host's byte order.
    return big_endian ? (std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 |
                         std::uint32_t{b[2]} << 8 | b[3])
                      : (std::uint32_t{b[3]} << 24 | std::uint32_t{b[2]} << 16 |
                         std::uint32_t{b[1]} << 8 | b[0]);
  }
  std::int32_t big(std::size_t at) const { return static_cast<std::int32_t>(u32(at, true)); }
  std::int32_t little(std::size_t at) const { return static_cast<std::int32_t>(u32(at, false)); }
  double real(std::size_t at) const {
    need(at, 8);
    std::uint64_t v = 0;
    for (int k = 7; k >= 0; --k) {
      v = v << 8 | static_cast<unsigned char>(data_[at + static_cast<std::size_t>(k)]);
    }
    return std::bit_cast<double>(v);
  }
  [[noreturn]] void fail(const std::string& why) const { throw CoastlineError(path_ + ": " + why); }

 private:
  void need(std::size_t at, std::size_t n) const {
    // Testing `at` first keeps the unsigned subtraction from wrapping round.
    if (at > data_.size() || data_.size() - at < n) fail("truncated shapefile");
  }
  std::string_view data_;
  const std::string& path_;
};

}  // namespace

PolygonSet::PolygonSet(const std::filesystem::path& path) {
  const std::string name = path.string();
  text::FileBytes file;
  try {
    file = text::read_whole_file(name);
  } catch (const text::InputError& e) {
    throw CoastlineError(std::string(e.what()) +
                         " (the demo scene's shore polygons, from python-cartopy-data)");
  }
  const Bytes b(file.view(), name);
  if (b.size() < kHeaderBytes || b.big(0) != kFileCode || b.little(28) != kVersion) {
    b.fail("not an ESRI shapefile");
  }
  if (b.little(32) != kPolygonShape) b.fail("not a polygon shapefile");
  std::size_t at = kHeaderBytes;
  while (at < b.size()) {
    const auto words = b.big(at + 4);
    // Two words are the four bytes of the shape type; this also stops a negative length before the
    // unsigned cast below.
    if (words < 2) b.fail("bad record length");
    const std::size_t content = at + 8;
    const std::size_t end = content + 2 * static_cast<std::size_t>(words);
    if (end > b.size()) b.fail("truncated shapefile");
    // Advance before the null-shape `continue`, which would otherwise loop on the same record.
    at = end;
    const std::int32_t type = b.little(content);
    if (type == kNullShape) continue;
    if (type != kPolygonShape) b.fail("a record is not a polygon");
    Polygon p{
        b.real(content + 4), b.real(content + 12), b.real(content + 20), b.real(content + 28), {}};
    const std::int32_t parts = b.little(content + 36);
    const std::int32_t points = b.little(content + 40);
    // A negative count is taken as 0 here, so the cast stays small until the next test rejects it.
    const std::size_t first_point = content + 44 + 4 * static_cast<std::size_t>(std::max(parts, 0));
    // Keeps the part index and points within this record, not just within the file. The count
    // tests come first so that `points` is positive when cast, and the negated comparison also
    // rejects a NaN latitude.
    if (parts < 1 || points < parts || first_point + 16 * static_cast<std::size_t>(points) > end ||
        !(p.ymax >= p.ymin)) {
      b.fail("bad polygon record");
    }
    // With ymin 10 and ymax 11.2 the last band is floor(2.4) = 2, so there are three; an edge from
    // 10.3 to 10.8 goes into bands 0 and 1.
    const auto band_of = [&](double y) {
      return static_cast<std::size_t>(
          std::clamp((y - p.ymin) / kBandDeg, 0.0, std::floor((p.ymax - p.ymin) / kBandDeg)));
    };
    p.bands.resize(band_of(p.ymax) + 1);
    for (std::int32_t part = 0; part < parts; ++part) {
      const std::int32_t lo = b.little(content + 44 + 4 * static_cast<std::size_t>(part));
      // A part ends where the next one starts, and the last one at the point count.
      const std::int32_t hi =
          part + 1 < parts ? b.little(content + 48 + 4 * static_cast<std::size_t>(part)) : points;
      if (lo < 0 || hi > points || hi - lo < 2) b.fail("bad polygon part");
      const auto point = [&](std::int32_t k) {
        const std::size_t q = first_point + 16 * static_cast<std::size_t>(k);
        return std::pair{b.real(q), b.real(q + 8)};
      };
      // Each part is a closed ring; close it here should the file not.
      for (std::int32_t k = lo; k < hi; ++k) {
        const auto [x0, y0] = point(k);
        // If the file repeats the first point at the end, this closing edge has equal latitudes
        // and is dropped below.
        const auto [x1, y1] = point(k + 1 < hi ? k + 1 : lo);
        if (y0 == y1) continue;  // never crossed by a ray along a parallel
        const Edge e{x0, y0, x1, y1};
        for (std::size_t band = band_of(std::min(y0, y1)); band <= band_of(std::max(y0, y1));
             ++band) {
          p.bands[band].push_back(e);
        }
      }
    }
    polygons_.push_back(std::move(p));
  }
  cells_.resize(static_cast<std::size_t>(kCellsX * kCellsY));
  // Cells hold indices into polygons_. A box from 12 to 21 degrees east is filed in columns 38 to
  // 40.
  for (std::size_t k = 0; k < polygons_.size(); ++k) {
    const Polygon& p = polygons_[k];
    for (int y = cell_y(p.ymin); y <= cell_y(p.ymax); ++y) {
      for (int x = cell_x(p.xmin); x <= cell_x(p.xmax); ++x) {
        cells_[static_cast<std::size_t>(y * kCellsX + x)].push_back(k);
      }
    }
  }
}

int PolygonSet::cell_x(double lon) {
  // The clamp puts longitude 180, which gives 72, into the last column, 71.
  return static_cast<int>(std::clamp(std::floor((lon + 180.0) / kCellDeg), 0.0, kCellsX - 1.0));
}

int PolygonSet::cell_y(double lat) {
  return static_cast<int>(std::clamp(std::floor((lat + 90.0) / kCellDeg), 0.0, kCellsY - 1.0));
}

bool PolygonSet::contains(double lat, double lon) const {
  // Written as a negation so that NaN is refused too.
  if (!(lat >= -90.0 && lat <= 90.0 && lon >= -180.0 && lon <= 180.0)) return false;
  for (const std::size_t k :
       cells_[static_cast<std::size_t>(cell_y(lat) * kCellsX + cell_x(lon))]) {
    const Polygon& p = polygons_[k];
    // Past this test lat - ymin is not negative, which the cast to a band index relies on.
    if (lon < p.xmin || lon > p.xmax || lat < p.ymin || lat > p.ymax) continue;
    const auto band = static_cast<std::size_t>(
        std::min((lat - p.ymin) / kBandDeg, static_cast<double>(p.bands.size() - 1)));
    // Crossings of the ray from the position towards the east.
    bool inside = false;
    for (const Edge& e : p.bands[band]) {
      // An end exactly at `lat` counts as below it, so a ray through a vertex shared by two rising
      // edges crosses once, not twice.
      if ((e.y0 > lat) == (e.y1 > lat)) continue;
      // For an edge from (10, 0) to (14, 2) and lat 0.5, x is 11: a position at 10.5 is flipped,
      // one at 11 is not.
      const double x = e.x0 + (lat - e.y0) * (e.x1 - e.x0) / (e.y1 - e.y0);
      if (x > lon) inside = !inside;
    }
    // Parity is kept per polygon, with all its rings in the same bands, so a hole's ring flips the
    // result back to outside.
    if (inside) return true;
  }
  return false;
}

Coastline::Coastline(const std::filesystem::path& gshhs_dir)
    : land_(gshhs_dir / kGshhsLandFile), lakes_(gshhs_dir / kGshhsLakeFile) {}

Surface Coastline::at(double lat, double lon) const {
  // 190 becomes -170, and 180 becomes -180.
  const double wrapped = lon - 360.0 * std::floor((lon + 180.0) / 360.0);
  // Land is tested first, so a lake counts only within a land polygon; a latitude out of range or
  // a NaN comes out as sea.
  if (!land_.contains(lat, wrapped)) return Surface::sea;
  return lakes_.contains(lat, wrapped) ? Surface::lake : Surface::land;
}

}  // namespace aod::demo
