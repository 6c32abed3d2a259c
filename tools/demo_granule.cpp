// The demo granule over southern Africa in September: a morning pass of a
// sun-synchronous polar orbiter, descending, with the view zenith running
// across the track from about 65 degrees through nadir to 65 degrees and
// the sun changing along it.  The scene holds a biomass-burning smoke plume
// over dark savanna woodland, a bright dusty surface in the Kalahari that
// takes procedure 2, clean air in the south-east, the haze of a city
// (Johannesburg), a smooth plateau terrain, and clouds and water masked as
// fill values: the oceans and lakes of the GSHHS shore polygons that the
// quick-looks draw (tools/demo_coastline.h), so that every pixel retrieved
// lies on land.
//
// Each pixel's reflectances are simulated by the retrieval's own forward
// stages (model pair, bracketing, angular interpolation, height correction,
// surface model and TOA simulation) at a chosen optical depth, on the
// straight segment between two optical-depth nodes, and (procedure 1) a
// fine-mode weight that is one of the trial weights of the inversion, so a
// retrieval should give them back up to the packing of the reflectances
// into 16-bit integers.  They are stored beside the reflectances as
// aod553_true and eta_true.
#include "tools/demo_granule.h"

#include <netcdf.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/data_set_impl.h"
#include "granule/netcdf_check.h"
#include "interp/angular_interp.h"
#include "interp/elevation_correction.h"
#include "interp/interp_primitives.h"
#include "inversion/toa_simulate.h"
#include "tables/aerosol_map.h"
#include "tables/lut.h"
#include "tools/demo_l1b.h"

namespace aod::demo {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

// Orbit and scan.
constexpr double kEarthRadiusKm = 6371.0;
constexpr double kOrbitHeightKm = 705.0;
constexpr double kMaxViewZenith = 65.0;  // degrees, at the swath edges
constexpr double kAlongTrackKm = 10.0;   // pixel spacing along the track
constexpr double kHeadingTilt = 8.0;     // degrees west of due south (98 degree inclination)
constexpr double kStartLat = -4.0;       // first row's nadir point
constexpr double kStartLon = 25.0;
constexpr double kLocalSolarHours = 10.5;  // on the track: a sun-synchronous orbit's crossing time
constexpr double kDeclination = 2.2;       // degrees, mid-September
// The centres (um) of the reflectance bands refw466, refw644 and refw212
// of MODIS (bands 3, 1, 7) and VIIRS (M3, M5, M11).
constexpr float kBandCentresUm[2][3] = {{0.466f, 0.645f, 2.113f}, {0.488f, 0.670f, 2.257f}};

// Packing of the reflectances: int16 with this scale factor.
constexpr float kReflScale = 4.0e-5f;
constexpr short kReflFill = -32767;
constexpr short kReflValidMax = 30000;  // reflectance 1.2

struct Swath {
  std::vector<float> sz, saz, vz, vaz, lat, lon, height;
};

// Geometry of every pixel from the orbit and the scan.
Swath swath_geometry(const DemoPass& pass) {
  Swath s;
  const std::size_t n = static_cast<std::size_t>(pass.rows) * kGranuleColumns;
  for (auto* v : {&s.sz, &s.saz, &s.vz, &s.vaz, &s.lat, &s.lon, &s.height}) v->resize(n);
  const double ratio = (kEarthRadiusKm + kOrbitHeightKm) / kEarthRadiusKm;
  const double max_scan = std::asin(std::sin(kMaxViewZenith * kRad) / ratio);
  const double tilt = kHeadingTilt * kRad;
  // Across-track direction (east-south-east for a south-south-west track).
  const double ue = std::cos(tilt);
  const double un = -std::sin(tilt);
  const double dec = kDeclination * kRad;
  for (int row = 0; row < pass.rows; ++row) {
    const double along = row * kAlongTrackKm / 111.2;
    const double lat_c = pass.start_lat - along * std::cos(tilt);
    const double lon_c = pass.start_lon - along * std::sin(tilt) / std::cos(lat_c * kRad);
    for (int col = 0; col < kGranuleColumns; ++col) {
      const auto i = static_cast<std::size_t>(row * kGranuleColumns + col);
      const double f = (col + 0.5) / (0.5 * kGranuleColumns) - 1.0;  // -1 .. 1, never 0
      const double scan = f * max_scan;
      const double vza = std::asin(ratio * std::sin(std::fabs(scan)));
      const double d = std::copysign(kEarthRadiusKm * (vza - std::fabs(scan)), scan);
      const double lat = lat_c + d * un / 111.2;
      const double lon = lon_c + d * ue / (111.2 * std::cos(lat_c * kRad));
      // Looking back from the pixel to the nadir point.
      const double side = scan > 0.0 ? 1.0 : -1.0;
      const double vaz = std::atan2(-side * ue, -side * un) / kRad;
      // The sun: hour angle from the local solar time, which moves with
      // the longitude across the track.
      const double hour = (kLocalSolarHours + (lon - lon_c) / 15.0 - 12.0) * 15.0 * kRad;
      const double phi = lat * kRad;
      const double east = -std::cos(dec) * std::sin(hour);
      const double north =
          std::sin(dec) * std::cos(phi) - std::cos(dec) * std::cos(hour) * std::sin(phi);
      const double up =
          std::sin(dec) * std::sin(phi) + std::cos(dec) * std::cos(hour) * std::cos(phi);
      s.sz[i] = static_cast<float>(std::acos(up) / kRad);
      s.saz[i] = static_cast<float>(std::atan2(east, north) / kRad);
      s.vz[i] = static_cast<float>(vza / kRad);
      s.vaz[i] = static_cast<float>(vaz);
      s.lat[i] = static_cast<float>(lat);
      s.lon[i] = static_cast<float>(lon);
      // The southern African plateau: highest on the Highveld.
      const double highveld =
          std::exp(-((lat + 26.5) * (lat + 26.5) + (lon - 28.5) * (lon - 28.5)) / 20.0);
      s.height[i] = static_cast<float>(0.9 + 0.7 * highveld +
                                       0.2 * std::sin(0.35 * lon) * std::cos(0.3 * lat));
    }
  }
  return s;
}

double bump(double lat, double lon, double lat0, double lon0, double sig_lat, double sig_lon) {
  const double a = (lat - lat0) / sig_lat;
  const double b = (lon - lon0) / sig_lon;
  return std::exp(-0.5 * (a * a + b * b));
}

// What the scene holds at a position.
struct Scene {
  double tau;         // optical depth at 0.55 um
  double eta;         // fine-mode weight
  double brightness;  // 0 dark vegetation .. 1 bright desert
  bool masked;        // cloud or water
};

Scene scene_at(const Coastline& coast, double lat, double lon, int row, int col) {
  Scene s{};
  // Smoke: a plume drifting west from the burning savanna.
  const double smoke =
      bump(lat, lon, -12.0, 22.0, 2.5, 4.5) + 0.5 * bump(lat, lon, -15.5, 28.0, 1.5, 2.5);
  const double city = bump(lat, lon, -26.2, 28.0, 0.45, 0.5);
  const double desert = bump(lat, lon, -24.0, 21.0, 2.8, 3.2);
  const double clean = 1.0 / (1.0 + std::exp(-(-(lat + 27.0) + (lon - 31.0)) / 1.5));
  s.tau = 0.12 * (1.0 - 0.6 * clean) + 1.9 * smoke + 0.45 * city + 0.35 * desert;
  s.eta = std::clamp(0.55 + 0.45 * smoke / (smoke + 0.1) + 0.3 * city - 0.4 * desert, 0.1, 1.0);
  s.brightness = std::clamp(1.6 * desert - 0.2, 0.0, 1.0);
  s.masked = demo_mask(coast, row, col, lat, lon) != DemoMask::none;
  return s;
}

short pack(float r) {
  const double q = std::nearbyint(static_cast<double>(r) / static_cast<double>(kReflScale));
  return static_cast<short>(std::clamp(q, 0.0, static_cast<double>(kReflValidMax)));
}
// The value a reader unpacks: in double, rounded once to float.
float unpack(short q) {
  return static_cast<float>(static_cast<double>(q) * static_cast<double>(kReflScale));
}

float trial_eta(int ieta) { return 0.1f * static_cast<float>(ieta) - 0.2f; }
float mix(float eta, float fine, float coarse) { return eta * fine + coarse * (1.0f - eta); }

struct Synthesis {
  short r466 = kReflFill, r644 = kReflFill, r212 = kReflFill;
  float tau_true = kFill, eta_true = kFill;
};

// Simulates one pixel at the scene's optical depth and weight.
Synthesis synthesise(const DataSet& data, const PixelInput& in, const Scene& scene) {
  Synthesis out;
  if (scene.masked) return out;
  Pixel px = pixel_of(in);
  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);

  // The 2.1 um reflectance: dark for procedure 1, or bright but inside the
  // gate of procedure 2, which widens with the air mass.
  const double g = 0.5 * (1.0 / std::sqrt(std::cos(static_cast<double>(in.solar_zenith) * kRad)) +
                          1.0 / std::cos(static_cast<double>(in.view_zenith) * kRad));
  const double dark = 0.06 + 0.12 * scene.brightness;
  const double bright = 0.25 + (0.15 + 0.7 * (scene.brightness - 0.7) / 0.3) * (0.25 * g - 0.25);
  const bool procedure2 = scene.brightness > 0.7;
  out.r212 = pack(static_cast<float>(procedure2 ? bright : dark));
  px.refw212_l = unpack(out.r212);
  const int iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  if (iproce == 0) {
    out.r466 = pack(0.1f);
    out.r644 = pack(0.1f);
    return out;
  }

  // The model pair the retrieval will take.
  TableSubset sub;
  const std::optional<ModelPair> pair =
      demo_model_pair(data, px.lat_center, px.lon_center, iproce == 2);
  if (!pair) return out;
  sub.mtable_nl = {pair->fine, pair->coarse};
  select_nlookup(data.impl().tables->tables, 1, sub, sub.mtable_nl[0]);
  select_nlookup(data.impl().tables->tables, 2, sub, sub.mtable_nl[1]);
  Three three = data.impl().tables->axes;
  three.refw212 = px.refw212_l;
  const Brackets br = set_index_inter_nl(px.mthet0, px.mthet, px.mdphi, three);
  if (!br.complete()) return out;
  AtGeometry at;
  intangle_nl(px.mthet0, px.mthet, px.mdphi, sub, three, br, at);
  FArray<float, NLWAV> eqwav;
  if (int_elev(eqwav, at, sub.opth_nl, px.mhght, three) != ElevationStatus::corrected) return out;
  Simulation sim;
  toa_simulate(px.scat_angle_land, at, three, urban_percent(data, px.lat_center, px.lon_center),
               data.instrument(), sim);

  const auto r = [&](int node, int band, float eta) {
    return iproce == 1 ? mix(eta, sim.rhostar(node, band, 1), sim.rhostar(node, band, 2))
                       : sim.rhostar(node, band, 1);
  };
  const int ieta = std::clamp(static_cast<int>(std::lround((scene.eta + 0.2) / 0.1)), 3, 12);
  const float eta = trial_eta(ieta);

  // Over a bright surface near the critical reflectance the 0.47 um
  // reflectance hardly changes, or even falls, with a thin aerosol layer:
  // no procedure can tell those depths apart.  The scene's depth is then
  // raised above them, to the first node from which the reflectance rises
  // to the last one and exceeds every value below it.
  int first = 1;
  for (int j = NLTAU - 1; j >= 1; --j) {
    if (r(j + 1, 1, eta) <= r(j, 1, eta)) {
      first = j + 1;
      break;
    }
  }
  for (bool below = true; below && first < NLTAU;) {
    below = false;
    for (int j = 1; j < first; ++j) below = below || r(j, 1, eta) >= r(first, 1, eta);
    if (below) ++first;
  }
  float tau = static_cast<float>(scene.tau);
  if (tau < sub.opth_nl(first, 2, 1)) tau = sub.opth_nl(first, 2, 1) + 0.5f * tau;

  // The segment of optical-depth nodes holding the depth.
  int k = 1;
  while (k < NLTAU - 1 && sub.opth_nl(k + 1, 2, 1) <= tau) ++k;
  const float ta = sub.opth_nl(k, 2, 1);
  const float tb = sub.opth_nl(k + 1, 2, 1);
  const float t = std::clamp((tau - ta) / (tb - ta), 0.0f, 1.0f);
  const float r1a = r(k, 1, eta);
  const float r1b = r(k + 1, 1, eta);
  const float r3a = r(k, 3, eta);
  const float r3b = r(k + 1, 3, eta);
  out.r466 = pack(r1a + t * (r1b - r1a));
  out.r644 = pack(r3a + t * (r3b - r3a));
  out.tau_true = ta + t * (tb - ta);
  out.eta_true = iproce == 1 ? std::min(1.0f, eta) : kFill;
  return out;
}

class File {
 public:
  File(const std::string& path, int rows)
      : path_(path), chunk_rows_(static_cast<std::size_t>(std::min(rows, 64))) {
    granule::nc_check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id_), path);
  }
  ~File() {
    if (id_ >= 0) nc_close(id_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int id() const { return id_; }
  void check(int status) const { granule::nc_check(status, path_); }
  void text(int var, const char* name, const std::string& value) const {
    check(nc_put_att_text(id_, var, name, value.size(), value.data()));
  }
  int var(const char* name, nc_type type, const int* dims, int ndims, const char* long_name,
          const char* units) const {
    int v = -1;
    check(nc_def_var(id_, name, type, ndims, dims, &v));
    if (ndims > 0) {
      const std::size_t chunks[2] = {chunk_rows_, static_cast<std::size_t>(kGranuleColumns)};
      check(nc_def_var_chunking(id_, v, NC_CHUNKED, chunks));
      check(nc_def_var_deflate(id_, v, 1, 1, 4));
    }
    text(v, "long_name", long_name);
    if (units != nullptr) text(v, "units", units);
    return v;
  }
  void close() {
    const int id = id_;
    id_ = -1;
    check(nc_close(id));
  }

 private:
  std::string path_;
  std::size_t chunk_rows_;
  int id_ = -1;
};

}  // namespace

std::optional<ModelPair> demo_model_pair(const DataSet& data, float lat, float lon,
                                         bool procedure2) {
  if (procedure2) return ModelPair{kModelContinental, kModelContinental};
  int ilon = 0;
  int ilat = 0;
  if (!map_cell(lat, lon, ilon, ilat)) return std::nullopt;
  const AerosolMap& map =
      data.impl().map->seasons[static_cast<std::size_t>(season_of_month(kDemoMonth) - 1)];
  return ModelPair{map(ilon, ilat) + kMapDigitToModel, kModelDust};
}

DemoMask demo_mask(const Coastline& coast, int row, int col, double lat, double lon) {
  // Water first, so that the land/water mask of the L1B files tells the
  // sea under a cloud from land.
  switch (coast.at(lat, lon)) {
    case Surface::sea:
      return DemoMask::sea;
    case Surface::lake:
      return DemoMask::lake;
    case Surface::land:
      break;
  }
  // Clouds: a few small cumulus patches.
  const int clouds[][3] = {{40, 60, 3},   {90, 200, 4},  {150, 30, 2},
                           {210, 120, 3}, {280, 220, 5}, {300, 70, 2}};
  for (const auto& c : clouds) {
    const int dr = row - c[0];
    const int dc = col - c[1];
    if (dr * dr + dc * dc <= c[2] * c[2]) return DemoMask::cloud;
  }
  return DemoMask::none;
}

namespace {

// Simulates the pass and writes it to `path`; a pass with a start time
// says so in the attribute time_coverage_start.
void write_pass(const DataSet& data, const Coastline& coast, const DemoPass& pass,
                const std::string& path, const std::string& title) {
  const Instrument instrument = data.instrument();
  const Swath s = swath_geometry(pass);
  const std::size_t n = s.lat.size();
  std::vector<short> r466(n), r644(n), r212(n);
  std::vector<float> tau_true(n), eta_true(n);
  for (int row = 0; row < pass.rows; ++row) {
    for (int col = 0; col < kGranuleColumns; ++col) {
      const auto i = static_cast<std::size_t>(row * kGranuleColumns + col);
      PixelInput in;
      in.solar_zenith = s.sz[i];
      in.solar_azimuth = s.saz[i];
      in.view_zenith = s.vz[i];
      in.view_azimuth = s.vaz[i];
      in.longitude = s.lon[i];
      in.latitude = s.lat[i];
      in.height_km = s.height[i];
      in.month = kDemoMonth;
      const Synthesis syn = synthesise(
          data, in,
          scene_at(coast, static_cast<double>(s.lat[i]), static_cast<double>(s.lon[i]), row, col));
      r466[i] = syn.r466;
      r644[i] = syn.r644;
      r212[i] = syn.r212;
      tau_true[i] = syn.tau_true;
      eta_true[i] = syn.eta_true;
    }
  }

  File f(path, pass.rows);
  int dims[2];
  f.check(nc_def_dim(f.id(), "y", static_cast<std::size_t>(pass.rows), &dims[0]));
  f.check(nc_def_dim(f.id(), "x", kGranuleColumns, &dims[1]));
  const bool modis = instrument == Instrument::modis;
  const std::string bands[3] = {modis ? "0.47" : "0.488", modis ? "0.65" : "0.67",
                                modis ? "2.1" : "2.25"};
  const char* refl_names[3] = {"refw466", "refw644", "refw212"};
  int refl[3];
  for (int b = 0; b < 3; ++b) {
    const std::string ln = "top-of-atmosphere reflectance at " + bands[b] + " um";
    refl[b] = f.var(refl_names[b], NC_SHORT, dims, 2, ln.c_str(), "1");
    f.check(nc_put_att_float(f.id(), refl[b], "scale_factor", NC_FLOAT, 1, &kReflScale));
    const float zero = 0.0f;
    f.check(nc_put_att_float(f.id(), refl[b], "add_offset", NC_FLOAT, 1, &zero));
    f.check(nc_put_att_short(f.id(), refl[b], "_FillValue", NC_SHORT, 1, &kReflFill));
    const short range[2] = {0, kReflValidMax};
    f.check(nc_put_att_short(f.id(), refl[b], "valid_range", NC_SHORT, 2, range));
    f.text(refl[b], "coordinates", "latitude longitude");
    // The band's centre (um), as satpy's readers give a band's wavelength.
    const float centre = kBandCentresUm[modis ? 0 : 1][static_cast<std::size_t>(b)];
    f.check(nc_put_att_float(f.id(), refl[b], "wavelength", NC_FLOAT, 1, &centre));
  }
  const int sz = f.var("solar_zenith", NC_FLOAT, dims, 2, "solar zenith angle", "degrees");
  const int saz = f.var("solar_azimuth", NC_FLOAT, dims, 2,
                        "solar azimuth angle, clockwise from north", "degrees");
  const int vz = f.var("view_zenith", NC_FLOAT, dims, 2, "view zenith angle", "degrees");
  const int vaz = f.var("view_azimuth", NC_FLOAT, dims, 2,
                        "view azimuth angle, clockwise from north", "degrees");
  const int lon = f.var("longitude", NC_FLOAT, dims, 2, "longitude", "degrees_east");
  f.text(lon, "standard_name", "longitude");
  const int lat = f.var("latitude", NC_FLOAT, dims, 2, "latitude", "degrees_north");
  f.text(lat, "standard_name", "latitude");
  const int hgt = f.var("height_km", NC_FLOAT, dims, 2, "surface height above sea level", "km");
  f.text(hgt, "standard_name", "surface_altitude");
  const int month = f.var("month", NC_INT, nullptr, 0, "month of the observation", nullptr);
  const int tt = f.var("aod553_true", NC_FLOAT, dims, 2,
                       "optical depth at 0.55 um the reflectances were simulated at", "1");
  const int et = f.var("eta_true", NC_FLOAT, dims, 2,
                       "fine-mode weight the reflectances were simulated at (procedure 1)", "1");
  for (const int v : {tt, et}) {
    f.check(nc_put_att_float(f.id(), v, "_FillValue", NC_FLOAT, 1, &kFill));
  }
  for (const int v : {sz, saz, vz, vaz, hgt, tt, et})
    f.text(v, "coordinates", "latitude longitude");
  f.text(NC_GLOBAL, "Conventions", "CF-1.10");
  f.text(NC_GLOBAL, "title", title);
  f.text(NC_GLOBAL, "source", "make_demo_data");
  f.text(NC_GLOBAL, "instrument", std::string(instrument_name(instrument)));
  f.text(NC_GLOBAL, "platform", modis ? "Terra" : "Suomi-NPP");
  // The scene's time, which its L1B files (demo_l1b.h) share: local solar
  // time 10:30 on the track near 25 E, a mid-September day.
  f.text(NC_GLOBAL, "time_coverage_start",
         std::string(kL1bDate) + "T" + std::string(kL1bTime, 8) + "Z");
  f.text(NC_GLOBAL, "time_coverage_end",
         std::string(kL1bDate) + "T" + std::string(kL1bEndTime, 8) + "Z");
  f.text(NC_GLOBAL, "comment",
         "Reflectances simulated from the demo tables by the retrieval's forward model at "
         "aod553_true and eta_true: smoke over dark savanna, a bright dusty Kalahari surface, "
         "clean air in the south-east, the haze of Johannesburg; clouds, the sea and lakes "
         "(GSHHS shore polygons) are fill values.");
  if (!pass.start_time.empty()) f.text(NC_GLOBAL, "time_coverage_start", pass.start_time);
  if (!pass.end_time.empty()) f.text(NC_GLOBAL, "time_coverage_end", pass.end_time);
  f.check(nc_enddef(f.id()));
  f.check(nc_put_var_short(f.id(), refl[0], r466.data()));
  f.check(nc_put_var_short(f.id(), refl[1], r644.data()));
  f.check(nc_put_var_short(f.id(), refl[2], r212.data()));
  f.check(nc_put_var_float(f.id(), sz, s.sz.data()));
  f.check(nc_put_var_float(f.id(), saz, s.saz.data()));
  f.check(nc_put_var_float(f.id(), vz, s.vz.data()));
  f.check(nc_put_var_float(f.id(), vaz, s.vaz.data()));
  f.check(nc_put_var_float(f.id(), lon, s.lon.data()));
  f.check(nc_put_var_float(f.id(), lat, s.lat.data()));
  f.check(nc_put_var_float(f.id(), hgt, s.height.data()));
  const int m = kDemoMonth;
  f.check(nc_put_var_int(f.id(), month, &m));
  f.check(nc_put_var_float(f.id(), tt, tau_true.data()));
  f.check(nc_put_var_float(f.id(), et, eta_true.data()));
  f.close();
}

}  // namespace

void write_demo_granule(const std::filesystem::path& dir, Instrument instrument,
                        const Coastline& coast) {
  const DataSet data = load_data_set(dir, instrument);
  const DemoPass pass{kStartLat, kStartLon, kGranuleRows, "", ""};
  write_pass(data, coast, pass, (dir / "granule.nc").string(),
             "Demo granule: southern Africa, September, morning descending pass");
}

std::vector<std::filesystem::path> write_demo_day(const std::filesystem::path& dir,
                                                  Instrument instrument, int granules, int rows,
                                                  const Coastline& coast) {
  const DataSet data = load_data_set(dir, instrument);
  const std::filesystem::path day = dir / "day";
  std::filesystem::create_directories(day);
  // Each orbit is cut into kSegments granules going south from the first
  // row's latitude; successive orbits cross the equator kOrbitShift degrees
  // apart, taken alternately east and west of the first one so that the
  // day stays centred on southern Africa.  Every track keeps the orbit's
  // local solar time, so its UTC follows from its longitude.
  constexpr int kSegments = 4;
  constexpr double kOrbitShift = 25.0;          // degrees of longitude between orbits
  constexpr double kGroundSpeedKmPerS = 6.8;    // of the nadir point
  std::vector<std::filesystem::path> written;
  for (int k = 0; k < granules; ++k) {
    const int orbit = k / kSegments;
    const int segment = k % kSegments;
    const int side = (orbit + 1) / 2 * (orbit % 2 == 1 ? 1 : -1);  // 0, 1, -1, 2, -2, ...
    const double along_deg = segment * rows * kAlongTrackKm / 111.2;
    DemoPass pass;
    pass.start_lat = kStartLat - along_deg * std::cos(kHeadingTilt * kRad);
    pass.start_lon = kStartLon + side * kOrbitShift - along_deg * std::sin(kHeadingTilt * kRad);
    pass.rows = rows;
    const double utc_hours = kLocalSolarHours - pass.start_lon / 15.0;
    const long seconds = std::clamp(
        std::lround(utc_hours * 3600.0) +
            std::lround(segment * rows * kAlongTrackKm / kGroundSpeedKmPerS),
        0L, 86399L);  // the day's own
    const int hh = static_cast<int>(seconds / 3600);
    const int mm = static_cast<int>(seconds / 60 % 60);
    const int ss = static_cast<int>(seconds % 60);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%sT%02d:%02d:%02dZ", kL1bDate, hh, mm, ss);
    pass.start_time = stamp;
    const long end =
        std::min(seconds + std::lround(rows * kAlongTrackKm / kGroundSpeedKmPerS), 86399L);
    std::snprintf(stamp, sizeof stamp, "%sT%02ld:%02ld:%02ldZ", kL1bDate, end / 3600, end / 60 % 60,
                  end % 60);
    pass.end_time = stamp;
    char name[64];
    std::snprintf(name, sizeof name, "demo_%.4s%.2s%.2sT%02d%02d%02d.nc", kL1bDate, kL1bDate + 5,
                  kL1bDate + 8, hh, mm, ss);
    const std::filesystem::path path = day / name;
    write_pass(data, coast, pass, path.string(),
               "Demo granule of a day: September, morning descending pass");
    written.push_back(path);
  }
  return written;
}

}  // namespace aod::demo
