// The demo granule as VIIRS L1B files (and the truth beside them); the
// MODIS files are written by demo_l1b_modis.cpp.  See tools/demo_l1b.h.
#include "tools/demo_l1b.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "core/core.h"
#include "granule/granule_reader.h"
#include "granule/netcdf_check.h"
#include "interp/interp_primitives.h"
#include "tools/demo_granule.h"

namespace aod::demo {

namespace {

using granule::nc_check;

// Reflectances (no unit) given to the pixels the demo granule masks.
constexpr float kCloud[3] = {0.55f, 0.50f, 0.28f};
// One entry per band in the order refw466, refw644, refw212, the order in which simulate_l1b
// indexes them. Lakes and seas share these values.
constexpr float kWater[3] = {0.04f, 0.025f, 0.008f};
// These three codes are values of land_water_mask and must agree with the flag_values and
// flag_meanings that write_viirs_l1b attaches to it: 1 Land, 5 Deep_Inland, 7 Deep_Ocean.
constexpr std::uint8_t kLandClass = 1;
constexpr std::uint8_t kDeepInlandWater = 5;
constexpr std::uint8_t kDeepOcean = 7;
// Angles are stored as hundredths of a degree; the VIIRS products give
// their scale as a float, the MODIS products as a double.
constexpr float kViirsAngleScale = 0.01f;
// Kept apart from the float scale because 0.01f widened to double is not 0.01, so an angle
// unpacked with the wrong one can differ in its last bit from what a reader computes.
constexpr double kModisAngleScale = 0.01;
constexpr std::int16_t kAngleFill = -999;  // VIIRS geolocation
constexpr std::int16_t kHeightFill = -999;

// Reads a whole variable of a NetCDF file, converted to float by the library. The buffer is sized
// for the demo grid, 320 x 256 = 81920 values, and nc_get_var_float fills as many as the variable
// has, so the variable must be on exactly that grid.
std::vector<float> read_variable(const std::string& path, const char* name) {
  int id = -1;
  nc_check(nc_open(path.c_str(), NC_NOWRITE, &id), path);
  int var = -1;
  nc_check(nc_inq_varid(id, name, &var), path + ": " + name);
  std::size_t n = static_cast<std::size_t>(kGranuleRows) * kGranuleColumns;
  std::vector<float> v(n);
  nc_check(nc_get_var_float(id, var, v.data()), path + ": " + name);
  nc_close(id);
  return v;
}

// Rounds to the nearest hundredth, halves away from zero: 45.678 degrees becomes 4568. The result
// has to fit 16 bits, so angles must stay within about 327 degrees of zero; azimuths from -180 to
// 180 do.
std::int16_t hundredths(float degrees) {
  return static_cast<std::int16_t>(std::lround(static_cast<double>(degrees) * 100.0));
}

// The physical value a reader unpacks from a stored one (double
// precision, rounded once to float).
float unpacked_viirs(std::uint16_t si, int b) {
  // Here the offset is added after scaling, in physical units; unpacked_modis subtracts its offset
  // from the stored integer before scaling. The two conventions are not interchangeable.
  return static_cast<float>(static_cast<double>(si) * static_cast<double>(kViirsScale[b]) +
                            static_cast<double>(kViirsOffset[b]));
}
// The scale and offset are floats widened to double before the arithmetic, so that the only
// rounding to float is the final one.
float unpacked_modis(std::uint16_t si, int b) {
  return static_cast<float>(static_cast<double>(kModisBands[b].scale) *
                            (static_cast<double>(si) - static_cast<double>(kModisBands[b].offset)));
}
// Inverse of unpacked_viirs and unpacked_modis for band b. It rounds to the nearest integer, so
// unpacking the result gives a value up to half a scale step away from `factor`, and the expected
// inputs must therefore be computed from the packed value.
std::uint16_t packed(double factor, int b, Instrument instrument) {
  const double q = instrument == Instrument::viirs
                       ? (factor - static_cast<double>(kViirsOffset[b])) /
                             static_cast<double>(kViirsScale[b])
                       : factor / static_cast<double>(kModisBands[b].scale) +
                             static_cast<double>(kModisBands[b].offset);
  // The clamp keeps simulated values inside the valid range: a negative factor may end at 0, and a
  // very bright one stops at the valid maximum instead of wrapping round or running into the codes
  // stored above it.
  const double top = instrument == Instrument::viirs ? kViirsValidMax : kModisValidMax;
  return static_cast<std::uint16_t>(std::clamp(std::nearbyint(q), 0.0, top));
}

// A NetCDF-4 file being written; every call checked.
class NcFile {
 public:
  // NC_CLOBBER replaces a file left by an earlier run. The NetCDF-4 format is required for the
  // groups, unsigned types and compression used below.
  explicit NcFile(const std::string& path) : path_(path) {
    nc_check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id_), path);
  }
  // Closes the file when an exception leaves the scope early. The status is dropped because a
  // destructor must not throw; normal code calls close() so that a failed final write is noticed.
  ~NcFile() {
    if (id_ >= 0) nc_close(id_);
  }
  // The NetCDF id has one owner; a copy would close it a second time.
  NcFile(const NcFile&) = delete;
  NcFile& operator=(const NcFile&) = delete;
  void check(int status) const { nc_check(status, path_); }
  int id() const { return id_; }
  // Groups are made directly under the root, so dimensions defined on the root id can be used by
  // variables in any of them.
  int group(const char* name) const {
    int g = -1;
    check(nc_def_grp(id_, name, &g));
    return g;
  }
  // The length is passed explicitly, so no terminating null is stored. Pass NC_GLOBAL as `var` for
  // an attribute of the file or group.
  void text(int grp, int var, const char* name, const std::string& v) const {
    check(nc_put_att_text(grp, var, name, v.size(), v.data()));
  }
  // nc_put_att reads the memory of `v` as `type` without converting it, so T must be the matching
  // C++ type. This is why callers spell out std::uint16_t{65535} for NC_USHORT or -999.9f for
  // NC_FLOAT.
  template <typename T>
  void number(int grp, int var, const char* name, nc_type type, T v) const {
    check(nc_put_att(grp, var, name, type, 1, &v));
  }
  // Defines a two-dimensional variable, compressed with byte shuffling at deflate level 4, and
  // returns its id. Both entries of `dims` must be set, rows first.
  int var(int grp, const char* name, nc_type type, const int* dims, const char* long_name) const {
    int v = -1;
    check(nc_def_var(grp, name, type, 2, dims, &v));
    std::size_t width = 0;
    check(nc_inq_dimlen(grp, dims[1], &width));
    // A chunk is 64 full-width rows, so a 320-row granule takes five chunks per variable. NetCDF
    // rejects a chunk longer than a fixed dimension, so the granule needs at least 64 rows.
    const std::size_t chunks[2] = {64, width};
    check(nc_def_var_chunking(grp, v, NC_CHUNKED, chunks));
    check(nc_def_var_deflate(grp, v, 1, 1, 4));
    text(grp, v, "long_name", long_name);
    return v;
  }
  void close() {
    // The id is cleared before the check, so that if the check throws, the destructor does not
    // close the same id again.
    const int id = id_;
    id_ = -1;
    check(nc_close(id));
  }

 private:
  std::string path_;
  int id_ = -1;
};

// Global attributes of every VIIRS file of the granule.
void viirs_globals(const NcFile& f, const std::string& title, const std::string& name) {
  f.text(f.id(), NC_GLOBAL, "title", title);
  f.text(f.id(), NC_GLOBAL, "product_name", name);
  f.text(f.id(), NC_GLOBAL, "platform", "Suomi-NPP");
  f.text(f.id(), NC_GLOBAL, "instrument", "VIIRS");
  f.text(f.id(), NC_GLOBAL, "time_coverage_start", std::string(kL1bDate) + "T" + kL1bTime + "Z");
  f.text(f.id(), NC_GLOBAL, "time_coverage_end", std::string(kL1bDate) + "T" + kL1bEndTime + "Z");
  f.number(f.id(), NC_GLOBAL, "orbit_number", NC_INT, 61234);
  f.text(f.id(), NC_GLOBAL, "comment",
         "Demo granule made by make_demo_data from the demo tables: synthetic, not a "
         "measurement.");
}

// Defines the dimensions; returns that of the scans.
int viirs_dims(const NcFile& f, int dims[2], int lines, int pixels) {
  // A scan is 16 lines and a partial scan counts as one: 320 lines give 335 / 16 = 20 scans, 321
  // lines would give 21.
  int scans = -1;
  f.check(
      nc_def_dim(f.id(), "number_of_scans", static_cast<std::size_t>((lines + 15) / 16), &scans));
  f.check(nc_def_dim(f.id(), "number_of_lines", static_cast<std::size_t>(lines), &dims[0]));
  f.check(nc_def_dim(f.id(), "number_of_pixels", static_cast<std::size_t>(pixels), &dims[1]));
  return scans;
}

// scan_line_attributes: each scan's start and end, TAI-93 seconds.
struct ScanTimes {
  int group = -1;
  int start = -1;
  int end = -1;
};
// Only defines the two variables; the caller fills them after nc_enddef through the ids returned.
// `scans` is a dimension id, not a count, and its address serves as the one-element dimension
// list.
ScanTimes define_scan_times(const NcFile& f, int scans) {
  ScanTimes t;
  t.group = f.group("scan_line_attributes");
  const char* names[2] = {"scan_start_time", "scan_end_time"};
  const char* long_names[2] = {"Scan start time (TAI93)", "Scan end time (TAI93)"};
  // Pointers into `t`, so that the loop stores each new variable id straight into the struct.
  int* ids[2] = {&t.start, &t.end};
  for (int k = 0; k < 2; ++k) {
    f.check(nc_def_var(t.group, names[k], NC_DOUBLE, 1, &scans, ids[k]));
    f.text(t.group, *ids[k], "long_name", long_names[k]);
    f.text(t.group, *ids[k], "units", "seconds since 1993-1-1 00:00:00.0 0");
    f.number(t.group, *ids[k], "_FillValue", NC_DOUBLE, -999.9);
    f.number(t.group, *ids[k], "valid_min", NC_DOUBLE, 0.0);
    f.number(t.group, *ids[k], "valid_max", NC_DOUBLE, 2000000000.0);
  }
  return t;
}

}  // namespace

namespace {

// Gives names of the form product.date.collection.stamp.nc. The files of one granule share the
// date part and differ in product and collection.
std::string viirs_name(const char* product, const char* collection) {
  return std::string(product) + "." + kL1bNameDate + "." + collection + ".2023258113000.nc";
}

}  // namespace

// Writes the observation, geolocation and cloud mask files one after another, each in its own
// scope with definitions first, then nc_enddef, then data. `dims` is refilled for every file
// because dimension ids belong to the file that defined them. Returns bare file names, relative to
// `dir`, in that order.
std::vector<std::string> write_viirs_l1b(const std::filesystem::path& dir, const L1bDemo& d) {
  const std::string obs_name = viirs_name("VNP02MOD", "002");
  const std::string geo_name = viirs_name("VNP03MOD", "002");
  const std::string cm_name = viirs_name("CLDMSK_L2_VIIRS_SNPP", "001");
  int dims[2];
  {
    NcFile f((dir / obs_name).string());
    viirs_globals(f, "VIIRS M-band Reflected Solar Band and Thermal Emissive Band Data", obs_name);
    const ScanTimes scan_times = define_scan_times(f, viirs_dims(f, dims, d.lines, d.pixels));
    const int g = f.group("observation_data");
    // The order fixes the band index b: the same index picks the scale, the offset and the samples
    // in d.band.
    const char* names[3] = {"M03", "M05", "M11"};
    const char* long_names[3] = {"Earth View 0.488 um reflectance factor",
                                 "Earth View 0.672 um reflectance factor",
                                 "Earth View 2.257 um reflectance factor"};
    int v[3];
    int q[3];
    for (int b = 0; b < 3; ++b) {
      v[b] = f.var(g, names[b], NC_USHORT, dims, long_names[b]);
      f.number(g, v[b], "_FillValue", NC_USHORT, std::uint16_t{65535});
      f.number(g, v[b], "valid_min", NC_USHORT, std::uint16_t{0});
      f.number(g, v[b], "valid_max", NC_USHORT, kViirsValidMax);
      f.number(g, v[b], "scale_factor", NC_FLOAT, kViirsScale[b]);
      f.number(g, v[b], "add_offset", NC_FLOAT, kViirsOffset[b]);
      f.number(g, v[b], "radiance_scale_factor", NC_FLOAT, 0.0061f);
      f.number(g, v[b], "radiance_add_offset", NC_FLOAT, 0.0f);
      f.text(g, v[b], "radiance_units", "Watts/meter^2/steradian/micrometer");
      // Codes that stand in place of a measurement. packed() never goes above kViirsValidMax, so
      // simulated samples are limited by that value.
      const std::uint16_t flags[4] = {65532, 65533, 65534, 65535};
      f.check(nc_put_att(g, v[b], "flag_values", NC_USHORT, 4, flags));
      f.text(g, v[b], "flag_meanings", "Bowtie_Deleted Saturated Missing_EV Fill");
      const std::string qn = std::string(names[b]) + "_quality_flags";
      q[b] = f.var(g, qn.c_str(), NC_USHORT, dims, "quality flags");
      // One bit per condition, in the order of flag_meanings; Saturation is therefore the value 4
      // written below.
      const std::uint16_t masks[3] = {1, 2, 4};
      f.check(nc_put_att(g, q[b], "flag_masks", NC_USHORT, 3, masks));
      f.text(g, q[b], "flag_meanings", "Substitute_Cal Out_of_Range Saturation");
    }
    f.check(nc_enddef(f.id()));
    const std::vector<double> starts = scan_starts_tai93(d.lines, 16);
    // Each scan ends where the next begins, and the last one ends with the granule, so the scans
    // cover it without gaps. The number of starts must match the scan dimension, since NetCDF
    // reads one value per scan from both arrays.
    std::vector<double> ends;
    for (std::size_t k = 0; k < starts.size(); ++k) {
      ends.push_back(k + 1 < starts.size() ? starts[k + 1] : kL1bStartTai93 + kL1bSeconds);
    }
    f.check(nc_put_var_double(scan_times.group, scan_times.start, starts.data()));
    f.check(nc_put_var_double(scan_times.group, scan_times.end, ends.data()));
    // One buffer reused for all three bands; every element is overwritten in each pass. Only the
    // first band can carry the saturation bit, because simulate_l1b puts the flag code in that
    // band alone.
    std::vector<std::uint16_t> flags(d.band[0].size());
    for (int b = 0; b < 3; ++b) {
      // nc_put_var does no type conversion: the elements of d.band must be 16-bit unsigned, like
      // the variable, and lines x pixels of them must be present.
      f.check(nc_put_var(g, v[b], d.band[b].data()));
      for (std::size_t i = 0; i < flags.size(); ++i) {
        flags[i] = b == 0 && d.flagged[i] != 0 ? 4 : 0;  // Saturation
      }
      f.check(nc_put_var(g, q[b], flags.data()));
    }
    f.close();
  }
  {
    NcFile f((dir / geo_name).string());
    viirs_globals(f, "VIIRS M-band Geolocation Data", geo_name);
    // The dimensions are the same as in the observation file. The scan dimension id is ignored, as
    // no scan times are written here.
    viirs_dims(f, dims, d.lines, d.pixels);
    const int g = f.group("geolocation_data");
    const int lat = f.var(g, "latitude", NC_FLOAT, dims, "Latitudes of pixel locations");
    const int lon = f.var(g, "longitude", NC_FLOAT, dims, "Longitudes of pixel locations");
    f.text(g, lat, "units", "degrees_north");
    f.text(g, lon, "units", "degrees_east");
    f.number(g, lat, "_FillValue", NC_FLOAT, -999.9f);
    f.number(g, lon, "_FillValue", NC_FLOAT, -999.9f);
    f.number(g, lat, "valid_min", NC_FLOAT, -90.0f);
    f.number(g, lat, "valid_max", NC_FLOAT, 90.0f);
    f.number(g, lon, "valid_min", NC_FLOAT, -180.0f);
    f.number(g, lon, "valid_max", NC_FLOAT, 180.0f);
    const int hgt = f.var(g, "height", NC_SHORT, dims, "Terrain height at pixel locations");
    f.text(g, hgt, "units", "meters");
    f.number(g, hgt, "_FillValue", NC_SHORT, kHeightFill);
    f.number(g, hgt, "valid_min", NC_SHORT, std::int16_t{-1000});
    f.number(g, hgt, "valid_max", NC_SHORT, std::int16_t{10000});
    // Names and value arrays run in parallel, with zeniths at even positions and azimuths at odd
    // ones. The loop relies on this alternation to choose the long name and valid_min, so keep it
    // when changing the order.
    const char* angle_names[4] = {"sensor_zenith", "sensor_azimuth", "solar_zenith",
                                  "solar_azimuth"};
    const std::vector<std::int16_t>* angle_values[4] = {&d.view_zenith, &d.view_azimuth,
                                                        &d.solar_zenith, &d.solar_azimuth};
    int angles[4];
    for (int a = 0; a < 4; ++a) {
      const bool zenith = a % 2 == 0;
      angles[a] = f.var(g, angle_names[a], NC_SHORT, dims,
                        zenith ? "zenith angle at pixel locations"
                               : "azimuth angle (degrees clockwise from north) at pixel locations");
      f.text(g, angles[a], "units", "degrees");
      f.number(g, angles[a], "_FillValue", NC_SHORT, kAngleFill);
      f.number(g, angles[a], "valid_min", NC_SHORT, static_cast<std::int16_t>(zenith ? 0 : -18000));
      f.number(g, angles[a], "valid_max", NC_SHORT, std::int16_t{18000});
      // Must be the same float that simulate_l1b unpacks with, or the expected angles will not
      // match those a reader gets. A stored 4568 reads as about 45.68 degrees.
      f.number(g, angles[a], "scale_factor", NC_FLOAT, kViirsAngleScale);
      f.number(g, angles[a], "add_offset", NC_FLOAT, 0.0f);
    }
    const int lw = f.var(g, "land_water_mask", NC_UBYTE, dims, "Land/Water mask at pixel locations");
    const std::uint8_t classes[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    f.check(nc_put_att(g, lw, "flag_values", NC_UBYTE, 8, classes));
    f.text(g, lw, "flag_meanings",
           "Shallow_Ocean Land Coastline Shallow_Inland Ephemeral Deep_Inland Continental "
           "Deep_Ocean");
    f.number(g, lw, "_FillValue", NC_UBYTE, std::uint8_t{255});
    f.number(g, lw, "valid_min", NC_UBYTE, std::uint8_t{0});
    f.number(g, lw, "valid_max", NC_UBYTE, std::uint8_t{7});
    f.check(nc_enddef(f.id()));
    f.check(nc_put_var(g, lat, d.latitude.data()));
    f.check(nc_put_var(g, lon, d.longitude.data()));
    f.check(nc_put_var(g, hgt, d.height_m.data()));
    for (int a = 0; a < 4; ++a) f.check(nc_put_var(g, angles[a], angle_values[a]->data()));
    f.check(nc_put_var(g, lw, d.land_water.data()));
    f.close();
  }
  {
    NcFile f((dir / cm_name).string());
    viirs_globals(f, "VIIRS Cloud Mask", cm_name);
    viirs_dims(f, dims, d.lines, d.pixels);
    const int g = f.group("geophysical_data");
    const int cm = f.var(g, "Integer_Cloud_Mask", NC_BYTE, dims, "Integer Cloud Mask");
    // Lower is cloudier. simulate_l1b assigns the codes and treats those below 2 as cloudy.
    const std::int8_t classes[4] = {0, 1, 2, 3};
    f.check(nc_put_att(g, cm, "flag_values", NC_BYTE, 4, classes));
    f.text(g, cm, "flag_meanings", "cloudy probably_cloudy probably_clear confident_clear");
    f.number(g, cm, "_FillValue", NC_BYTE, std::int8_t{-1});
    f.number(g, cm, "valid_min", NC_BYTE, std::int8_t{0});
    f.number(g, cm, "valid_max", NC_BYTE, std::int8_t{3});
    // The positions are repeated from the geolocation file, so the cloud mask can be located by
    // itself.
    const int gg = f.group("geolocation_data");
    const int lat = f.var(gg, "latitude", NC_FLOAT, dims, "Latitudes of pixel locations");
    const int lon = f.var(gg, "longitude", NC_FLOAT, dims, "Longitudes of pixel locations");
    f.text(gg, lat, "units", "degrees_north");
    f.text(gg, lon, "units", "degrees_east");
    f.check(nc_enddef(f.id()));
    f.check(nc_put_var(g, cm, d.cloud.data()));
    f.check(nc_put_var(gg, lat, d.latitude.data()));
    f.check(nc_put_var(gg, lon, d.longitude.data()));
    f.close();
  }
  return {obs_name, geo_name, cm_name};
}

namespace {

// The demo granule's pixels as L1B values, the inputs a reader must hand
// over for them and the status its screening must give.
struct L1bSimulation {
  // All the arrays here are row-major over the demo grid, so one index addresses the same pixel in
  // each.
  L1bDemo d;
  std::vector<PixelInput> expected;
  std::vector<std::int8_t> status;
  std::vector<float> tau_true, eta_true;
};

// Reads `dir`/granule.nc, which must already exist with kGranuleRows x kGranuleColumns pixels. The
// mask is worked out again from `coast` and the positions, so the coastline must be the one the
// granule was made with. Each input is packed to its stored form and unpacked again, which makes
// `expected` carry the same rounding that a reader of the files would see.
L1bSimulation simulate_l1b(const std::filesystem::path& dir, Instrument instrument,
                           const Coastline& coast) {
  const std::string granule_path = (dir / "granule.nc").string();
  const granule::GranuleReader granule(granule_path);
  const std::size_t n = granule.pixels();
  std::vector<PixelInput> px(n);
  std::vector<std::uint8_t> missing(n);
  granule.read_rows(0, granule.rows(), px, missing);
  L1bSimulation sim;
  sim.tau_true = read_variable(granule_path, "aod553_true");
  sim.eta_true = read_variable(granule_path, "eta_true");

  L1bDemo& d = sim.d;
  d.resize(kGranuleRows, kGranuleColumns);
  // The mask is completed for the whole grid before the main loop, because the cloud codes of a
  // pixel depend on neighbours in the next row and column.
  std::vector<DemoMask> mask(n);
  for (int r = 0; r < kGranuleRows; ++r) {
    for (int c = 0; c < kGranuleColumns; ++c) {
      const auto i = static_cast<std::size_t>(r * kGranuleColumns + c);
      mask[i] = demo_mask(coast, r, c, static_cast<double>(px[i].latitude),
                          static_cast<double>(px[i].longitude));
    }
  }
  // Positions outside the grid count as not cloudy, which lets the neighbour search run over the
  // edges.
  const auto cloud_at = [&](int r, int c) {
    return r >= 0 && r < kGranuleRows && c >= 0 && c < kGranuleColumns &&
           mask[static_cast<std::size_t>(r * kGranuleColumns + c)] == DemoMask::cloud;
  };

  // The inputs a reader must hand over, and the status it must give.
  std::vector<PixelInput>& expected = sim.expected;
  std::vector<std::int8_t>& status = sim.status;
  expected.resize(n);
  status.resize(n);
  const bool viirs = instrument == Instrument::viirs;
  for (int r = 0; r < kGranuleRows; ++r) {
    for (int c = 0; c < kGranuleColumns; ++c) {
      const auto i = static_cast<std::size_t>(r * kGranuleColumns + c);
      const PixelInput& p = px[i];
      d.solar_zenith[i] = hundredths(p.solar_zenith);
      d.solar_azimuth[i] = hundredths(p.solar_azimuth);
      d.view_zenith[i] = hundredths(p.view_zenith);
      d.view_azimuth[i] = hundredths(p.view_azimuth);
      // Heights are stored in whole metres: 0.1234 km becomes 123, and the expected height below
      // is then 0.123 km.
      d.height_m[i] = static_cast<std::int16_t>(std::lround(static_cast<double>(p.height_km) * 1000.0));
      d.latitude[i] = p.latitude;
      d.longitude[i] = p.longitude;
      d.land_water[i] = mask[i] == DemoMask::lake  ? kDeepInlandWater
                        : mask[i] == DemoMask::sea ? kDeepOcean
                                                   : kLandClass;
      // True if the pixel or one of its eight neighbours is cloud.
      bool near_cloud = false;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) near_cloud = near_cloud || cloud_at(r + dr, c + dc);
      }
      // Cloud pixels get 0, or 1 where r + c is a multiple of 3, so both cloudy codes occur.
      // Pixels touching a cloud get 2 and the rest 3; water pixels are coded the same way.
      d.cloud[i] = mask[i] == DemoMask::cloud ? static_cast<std::int8_t>((r + c) % 3 == 0 ? 1 : 0)
                   : near_cloud               ? std::int8_t{2}
                                              : std::int8_t{3};
      // Marks one cloud pixel in five as saturated. Since 31 leaves a remainder of 1 when divided
      // by 5, these are the ones where r + c is a multiple of 5, which form diagonals.
      d.flagged[i] = mask[i] == DemoMask::cloud && (r * 31 + c) % 5 == 0 ? 1 : 0;

      PixelInput& e = expected[i];
      // Unpacks a stored angle with the scale in the precision of the chosen product, computing in
      // double and rounding once to float.
      const auto angle = [&](std::int16_t q) {
        return viirs ? static_cast<float>(static_cast<double>(q) *
                                          static_cast<double>(kViirsAngleScale))
                     : static_cast<float>(static_cast<double>(q) * kModisAngleScale);
      };
      e.solar_zenith = angle(d.solar_zenith[i]);
      e.solar_azimuth = angle(d.solar_azimuth[i]);
      e.view_zenith = angle(d.view_zenith[i]);
      e.view_azimuth = angle(d.view_azimuth[i]);
      e.latitude = p.latitude;
      e.longitude = p.longitude;
      e.height_km = static_cast<float>(static_cast<double>(d.height_m[i]) / 1000.0);
      e.month = p.month;
      // Uses the unpacked angle, not the granule's original one, because a reader only has the
      // stored angle to divide by.
      const float mu0 = cosf(kDegToRad * e.solar_zenith);
      // Cloud and water pixels have fill values in the granule, so they take the constants
      // instead; other pixels keep their simulated reflectance.
      const float target[3] = {
          mask[i] == DemoMask::cloud ? kCloud[0]
          : is_water(mask[i])        ? kWater[0]
                                     : p.refw466,
          mask[i] == DemoMask::cloud ? kCloud[1]
          : is_water(mask[i])        ? kWater[1]
                                     : p.refw644,
          mask[i] == DemoMask::cloud ? kCloud[2]
          : is_water(mask[i])        ? kWater[2]
                                     : p.refw212,
      };
      float* refl[3] = {&e.refw466, &e.refw644, &e.refw212};
      for (int b = 0; b < 3; ++b) {
        // The files hold reflectance times the cosine of the solar zenith angle. A cloud
        // reflectance of 0.50 with the sun at 60 degrees is packed as 0.25, and the division by
        // mu0 below brings it back to about 0.50.
        const std::uint16_t si =
            packed(static_cast<double>(target[b]) * static_cast<double>(mu0), b, instrument);
        // A pixel the demo granule could not simulate (its reflectances are
        // fill values there) is a fill value here too.
        const bool unsimulated = missing[i] != 0 && mask[i] == DemoMask::none;
        d.band[b][i] = unsimulated                  ? kStoredFill
                       : b == 0 && d.flagged[i] != 0 ? kFlagCode
                                                    : si;
        // Computed from `si` even where the stored sample was replaced by a fill or flag code.
        // Such pixels have a nonzero status, and the truth file blanks their inputs.
        const float factor = viirs ? unpacked_viirs(si, b) : unpacked_modis(si, b);
        *refl[b] = factor / mu0;
      }
      const bool unsimulated = missing[i] != 0 && mask[i] == DemoMask::none;
      // The first match decides. A saturated cloud pixel is missing input rather than cloudy, and
      // water is not land whatever its cloud code. Pixels beside a cloud have code 2 and remain
      // ok.
      status[i] = static_cast<std::int8_t>(d.flagged[i] != 0 || unsimulated ? Outcome::missing_input
                                           : is_water(mask[i])              ? Outcome::not_land
                                           : d.cloud[i] < 2                 ? Outcome::cloudy
                                                                            : Outcome::ok);
    }
  }

  return sim;
}

}  // namespace

// Runs the full simulation and keeps only the stored values, writing nothing.
L1bDemo demo_l1b_values(const std::filesystem::path& dir, Instrument instrument,
                        const Coastline& coast) {
  return simulate_l1b(dir, instrument, coast).d;
}

// Simulates the granule, writes the product files for the instrument, then writes l1b_truth.nc to
// compare a reader against. Needs `dir`/granule.nc. Returns the file names without the directory,
// the truth file last.
std::vector<std::string> write_demo_l1b(const std::filesystem::path& dir, Instrument instrument,
                                        const Coastline& coast) {
  const L1bSimulation sim = simulate_l1b(dir, instrument, coast);
  const L1bDemo& d = sim.d;
  const std::vector<PixelInput>& expected = sim.expected;
  const std::vector<std::int8_t>& status = sim.status;
  const std::size_t n = status.size();
  // Any instrument other than VIIRS goes to the MODIS writer, matching the choice made in
  // packed().
  std::vector<std::string> names =
      instrument == Instrument::viirs ? write_viirs_l1b(dir, d) : write_modis_l1b(dir, d);

  // The truth: the inputs a reader hands the retrieval (fill values for the
  // pixels it screens out), and the demo granule's truth.
  const std::string truth_path = (dir / "l1b_truth.nc").string();
  NcFile f(truth_path);
  int dims[2];
  f.check(nc_def_dim(f.id(), "y", kGranuleRows, &dims[0]));
  f.check(nc_def_dim(f.id(), "x", kGranuleColumns, &dims[1]));
  // The member pointer lets one loop define and one loop write all the float inputs; a new input
  // needs only a new row in the table.
  struct Column {
    const char* name;
    const char* long_name;
    const char* units;
    float PixelInput::*member;
  };
  const Column columns[] = {
      {"refw466", "top-of-atmosphere reflectance the reader hands over, 0.47 um band", "1",
       &PixelInput::refw466},
      {"refw644", "top-of-atmosphere reflectance the reader hands over, 0.65 um band", "1",
       &PixelInput::refw644},
      {"refw212", "top-of-atmosphere reflectance the reader hands over, 2.1 um band", "1",
       &PixelInput::refw212},
      {"solar_zenith", "solar zenith angle", "degrees", &PixelInput::solar_zenith},
      {"solar_azimuth", "solar azimuth angle", "degrees", &PixelInput::solar_azimuth},
      {"view_zenith", "view zenith angle", "degrees", &PixelInput::view_zenith},
      {"view_azimuth", "view azimuth angle", "degrees", &PixelInput::view_azimuth},
      {"longitude", "longitude", "degrees_east", &PixelInput::longitude},
      {"latitude", "latitude", "degrees_north", &PixelInput::latitude},
      {"height_km", "surface height above sea level", "km", &PixelInput::height_km},
  };
  // Parallel to `columns`: the writing loop pairs ids[k] with columns[k].
  std::vector<int> ids;
  for (const Column& col : columns) {
    const int v = f.var(f.id(), col.name, NC_FLOAT, dims, col.long_name);
    f.text(f.id(), v, "units", col.units);
    f.number(f.id(), v, "_FillValue", NC_FLOAT, kFill);
    ids.push_back(v);
  }
  // A scalar variable, with no dimensions, since one month holds for the whole granule.
  int month = -1;
  f.check(nc_def_var(f.id(), "month", NC_INT, 0, nullptr, &month));
  const int st = f.var(f.id(), "l1b_status", NC_BYTE, dims,
                       "status the L1B reader's screening gives (0 retrieved)");
  const int tt = f.var(f.id(), "aod553_true", NC_FLOAT, dims,
                       "optical depth at 0.55 um the reflectances were simulated at");
  const int et = f.var(f.id(), "eta_true", NC_FLOAT, dims,
                       "fine-mode weight the reflectances were simulated at (procedure 1)");
  for (const int v : {tt, et}) f.number(f.id(), v, "_FillValue", NC_FLOAT, kFill);
  f.text(f.id(), NC_GLOBAL, "title", "Truth of the demo L1B granule");
  // Names joined by single spaces. The truth file is added to `names` only after this, so it does
  // not list itself.
  std::string files;
  for (const std::string& s : names) files += (files.empty() ? "" : " ") + s;
  f.text(f.id(), NC_GLOBAL, "l1b_files", files);
  f.check(nc_enddef(f.id()));
  std::vector<float> column(n);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    for (std::size_t i = 0; i < n; ++i) {
      // Only retrieved pixels (status 0) keep their inputs. The status itself and the two truth
      // fields below are written for every pixel, unscreened.
      column[i] = status[i] == 0 ? expected[i].*(columns[k].member) : kFill;
    }
    f.check(nc_put_var_float(f.id(), ids[k], column.data()));
  }
  // The first pixel speaks for all, which holds because every demo scene has the same month.
  const int m = expected[0].month;
  f.check(nc_put_var_int(f.id(), month, &m));
  f.check(nc_put_var(f.id(), st, status.data()));
  f.check(nc_put_var_float(f.id(), tt, sim.tau_true.data()));
  f.check(nc_put_var_float(f.id(), et, sim.eta_true.data()));
  f.close();
  names.push_back("l1b_truth.nc");
  return names;
}

}  // namespace aod::demo
