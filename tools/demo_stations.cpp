// The demo day's ground stations (see tools/demo_stations.h).
#include "tools/demo_stations.h"

#include <netcdf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/data_set_impl.h"
#include "granule/netcdf_check.h"
#include "tables/lut.h"
#include "tools/demo_granule.h"
#include "tools/demo_l1b.h"
#include "tools/splitmix64.h"

namespace aod::demo {

namespace {

using granule::nc_check;

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;
constexpr double kDeclination = 2.2;  // degrees, mid-September, as the scene's sun
// Written in the files wherever a depth, exponent or wavelength is missing. It is separate from
// kFill, which marks missing pixels in the demo granules. Code below compares against it exactly,
// which works because it is assigned and never computed.
constexpr double kFillValue = -999.0;
// Mixed into the caller's seed for each site, so changing it changes all the drawn values in the
// station files.
constexpr std::uint64_t kStreamStations = 0x73746174696F6E04ULL;

// The sites: real places inside the day's first two orbits (southern
// Africa and Madagascar).  Their elevation is the demo terrain's at the
// site's pixel, so that the files agree with the demo world.
struct Site {
  // Goes unchanged into the header, the rows and the file names, and is what the variant and
  // missing-band constants below are matched against.
  const char* name;
  double lat;  // degrees north
  double lon;  // degrees east
};
// The position in this array matters: index s picks the site's random stream and its instrument
// number, 901 + s. Inserting a site anywhere but at the end therefore changes the files of the
// sites after it.
constexpr std::array<Site, 10> kSites{{
    {"Kananga", -5.90, 22.42},
    {"Huambo", -12.78, 15.74},
    {"Lubumbashi", -11.66, 27.48},
    {"Mongu", -15.25, 23.15},
    {"Lusaka", -15.42, 28.28},
    {"Maun", -19.98, 23.42},
    {"Windhoek", -22.57, 17.08},
    {"Gaborone", -24.65, 25.91},
    {"Antananarivo", -18.91, 47.52},
    {"Toliara", -23.35, 43.67},
}};
// The site that also writes its level-1.5 and daily files, and the sites
// without the ultraviolet (340, 380 nm) or the 1640 nm band.
constexpr const char* kSiteWithVariants = "Mongu";
constexpr std::array<const char*, 2> kSitesWithoutUltraviolet{"Lubumbashi", "Toliara"};
constexpr const char* kSiteWithout1640 = "Windhoek";

// The optical depth columns of the files, in their order, nm; the
// photometer measures the standard eight of them.
constexpr std::array<int, 22> kColumnsNm{1640, 1020, 870, 865, 779, 675, 667, 620, 560, 555, 551,
                                         532,  531,  510, 500, 490, 443, 440, 412, 400, 380, 340};
// Runs parallel to kExactUm: entry k of one belongs to entry k of the other, so both must be
// edited together. Each wavelength must also appear in kColumnsNm to get a column.
constexpr std::array<int, 8> kMeasuredNm{1640, 1020, 870, 675, 500, 440, 380, 340};
// The exact centre of each measured filter, um.
constexpr std::array<double, 8> kExactUm{1.6395, 1.0198, 0.8695, 0.6754,
                                         0.5005, 0.4404, 0.3797, 0.3402};
// The exponents, over (shorter, longer) wavelength, nm.
constexpr std::array<std::array<int, 2>, 5> kExponentPairs{
    {{440, 870}, {380, 500}, {440, 675}, {500, 870}, {340, 440}}};

constexpr double kNoise = 0.01;        // optical depth, each band independently
constexpr double kStepMinutes = 15.0;  // between measurements
constexpr double kMaxZenith = 80.0;    // degrees: the photometer's day (air mass 5.6)
// Level 2.0 keeps air masses up to 4 (zenith 75.5 degrees): the first and
// last points of the day, where the calibration weighs most, are level 1.5
// only.
constexpr double kMaxLevel2AirMass = 4.0;
// Counted from the overpass to the near edge of a gap, so measurements close to the overpass are
// not lost to cloud.
constexpr double kCalmMinutes = 40.0;  // no cloudy gap this near the overpass
constexpr double kDropChance = 0.08;   // of a point that level 2.0 removes
constexpr int kFirstInstrument = 901;  // the photometers' serial numbers, one a site

// One granule's pixels in row order: pixel i lies in row i / cols. tau and eta can hold kFill
// where the granule has no value.
struct Grid {
  std::size_t rows = 0, cols = 0;
  std::vector<float> lat, lon, tau, eta, height_km;
  double start_s = 0.0, end_s = 0.0;  // seconds of the day, UTC
};

// The date is parsed only to check the format and then dropped, so 2023-09-15T08:30:00 gives
// 30600. Parsing stops after the whole seconds, so a fraction or zone suffix is ignored.
double seconds_of(const std::string& iso) {
  int y = 0, mo = 0, d = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &hh, &mm, &ss) != 6) {
    throw granule::GranuleError("demo day granule: bad time '" + iso + "'");
  }
  return hh * 3600.0 + mm * 60.0 + ss;
}

// Reads the whole granule into memory as floats; netCDF converts if the file stores another
// numeric type.
Grid read_grid(const std::filesystem::path& path) {
  const std::string p = path.string();
  int id = -1;
  nc_check(nc_open(p.c_str(), NC_NOWRITE, &id), p);
  Grid g;
  const auto dim = [&](const char* name) {
    int d = -1;
    std::size_t n = 0;
    nc_check(nc_inq_dimid(id, name, &d), p);
    nc_check(nc_inq_dimlen(id, d, &n), p);
    return n;
  };
  const auto var = [&](const char* name, std::vector<float>& to) {
    int v = -1;
    nc_check(nc_inq_varid(id, name, &v), p + ": " + name);
    to.resize(g.rows * g.cols);
    nc_check(nc_get_var_float(id, v, to.data()), p + ": " + name);
  };
  // nc_get_att_text adds no terminating zero, so the string is sized from the attribute's length
  // first and supplies its own terminator for sscanf later.
  const auto text = [&](const char* name) {
    std::size_t n = 0;
    nc_check(nc_inq_attlen(id, NC_GLOBAL, name, &n), p + ": " + name);
    std::string s(n, '\0');
    nc_check(nc_get_att_text(id, NC_GLOBAL, name, s.data()), p + ": " + name);
    return s;
  };
  // The dimensions must come before the variables, because var sizes each array from g.rows and
  // g.cols.
  g.rows = dim("y");
  g.cols = dim("x");
  var("latitude", g.lat);
  var("longitude", g.lon);
  var("aod553_true", g.tau);
  var("eta_true", g.eta);
  var("height_km", g.height_km);
  g.start_s = seconds_of(text("time_coverage_start"));
  g.end_s = seconds_of(text("time_coverage_end"));
  nc_close(id);
  return g;
}

// The demo truth at a site: the pixel nearest to it over the day.
struct Overpass {
  // Starts farther away than any pixel can be, so the first pixel seen replaces it. If no granule
  // is read it stays beyond kMaxDistanceKm and the site gets no file.
  double distance_km = 1e30;
  double time_s = 0.0;  // UTC seconds of the day of the pixel's row
  float tau = kFill;
  float eta = kFill;
  float lat = 0.0f, lon = 0.0f;
  float height_km = 0.0f;
};

// Flat approximation for short distances: 111.2 km a degree, with longitude shrunk by the cosine
// of the mean latitude. At latitude -15.25 one degree of longitude is about 107.3 km. The error
// grows with distance, but only the nearest pixel and the 20 km limit matter here.
double distance_km(double lat0, double lon0, double lat1, double lon1) {
  const double dy = (lat1 - lat0) * 111.2;
  const double dx = (lon1 - lon0) * 111.2 * std::cos(0.5 * (lat0 + lat1) * kRad);
  return std::sqrt(dx * dx + dy * dy);
}

// The most a site may lie from its pixel's centre: half the largest pixel
// spacing of the swath (across the track at its edges).
constexpr double kMaxDistanceKm = 20.0;

// A model's optical depth at `um` relative to its own at 0.55 um: the band
// tables' optical depths at their four bands (at the largest node, where
// they are largest), interpolated linearly in log-log and extrapolated
// along the end segments.
double relative_depth(const DataSet& data, int model, double um) {
  const auto& tables = data.impl().tables->tables;
  const auto& axes = data.impl().tables->axes;
  // Band and wavelength indexes count from 1 here. Both lambdas return logarithms, so the straight
  // lines below are power laws in wavelength.
  const auto at = [&](int band) {
    return std::log(static_cast<double>(tables.opth_nl0(NLTAU, band, model)));
  };
  const auto x = [&](int band) { return std::log(static_cast<double>(axes.wav_nl(band))); };
  const double lx = std::log(um);
  // Finds the segment lo to lo + 1 that holds the wavelength; this needs the bands in ascending
  // order. Below the first band lo stays 1, and beyond the last it stops at NLWAV - 1, so the end
  // segments extend outwards and lo + 1 stays a valid band.
  int lo = 1;
  while (lo < NLWAV - 1 && lx > x(lo + 1)) ++lo;
  const double y = at(lo) + (at(lo + 1) - at(lo)) * (lx - x(lo)) / (x(lo + 1) - x(lo));
  // Subtracting the logarithm at band 2 divides by the depth there, so the result is 1 at that
  // band's wavelength and can be multiplied by a 0.55 um optical depth.
  return std::exp(y - at(2));
}

// Box-Muller transform giving a standard normal value. Taking 1 - uniform keeps the logarithm away
// from zero when the draw is 0. The second value the method could give is not kept, so each call
// uses two draws.
double gaussian(SplitMix64& rng) {
  const double u1 = 1.0 - rng.uniform();
  const double u2 = rng.uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * kPi * u2);
}

// Local solar time is UTC plus longitude / 15 hours, with no equation of time: at 15 degrees east
// the sun is highest at 11:00 UTC. The hour angle needs no wrapping since only its cosine is used.
// Angles above 90 degrees mean the sun is below the horizon.
double solar_zenith_deg(double lat, double lon, double utc_s) {
  const double hour = ((utc_s / 3600.0 + lon / 15.0) - 12.0) * 15.0 * kRad;
  const double phi = lat * kRad;
  const double dec = kDeclination * kRad;
  const double up = std::sin(dec) * std::sin(phi) + std::cos(dec) * std::cos(hour) * std::cos(phi);
  // Rounding can push the cosine slightly past 1, where acos would return NaN.
  return std::acos(std::clamp(up, -1.0, 1.0)) / kRad;
}

// Kasten and Young (1989).
double air_mass(double zenith_deg) {
  // The power is only defined for zenith angles below 96.07995 degrees. The callers keep to this
  // because measurements beyond kMaxZenith are discarded before their air mass is computed.
  return 1.0 / (std::cos(zenith_deg * kRad) + 0.50572 * std::pow(96.07995 - zenith_deg, -1.6364));
}

// One row of the all-points files. The arrays follow kColumnsNm and kExponentPairs by position, so
// their sizes must change with those tables.
struct Measurement {
  double time_s;
  std::array<double, 22> aod;  // by kColumnsNm; kFillValue where not measured
  std::array<double, 5> exponent;
  double water_cm;
  bool level2;  // kept by the level-2.0 quality control
};

// Appends a comma and `v`.
void add(std::string& t, const std::string& v) {
  t += ',';
  t += v;
}

// Six decimals for each number, so a missing value reads -999.000000.
std::string fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", v);
  return buf;
}

// Expects seconds within one day: 30725 gives 08:32:05. The measurement times are already whole
// and below 86400, so rounding here cannot produce 24:00:00.
std::string clock(double s) {
  const long t = std::lround(s);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02ld:%02ld:%02ld", t / 3600, t / 60 % 60, t % 60);
  return buf;
}

// The demo day, 15 September 2023: day 258.
constexpr int kDayOfYear = 258;
// Cuts 2023-09-15 into 15:09:2023 by fixed positions, so kL1bDate must keep that form. kDayOfYear
// is a separate constant and has to be changed along with the date.
std::string date_dmy() {
  return std::string(kL1bDate + 8, 2) + ":" + std::string(kL1bDate + 5, 2) + ":" +
         std::string(kL1bDate, 4);
}

// Gives six lines; the callers add the line of column names as the seventh. The first character of
// level selects the wording on quality assurance.
std::string header(const Site& s, const char* level, bool daily) {
  std::string h = "AERONET Version 3;\n";
  h += std::string(s.name) + "\n";
  h += std::string("Version 3: AOD Level ") + level + "\n";
  h += level[0] == '2'
           ? "The following data are automatically cloud cleared and quality assured with "
             "pre-field and post-field calibration applied (synthetic: make_demo_data's demo "
             "truth).\n"
           : "The following data are automatically cloud cleared but may not have final "
             "calibration applied; these data are not quality assured (synthetic: "
             "make_demo_data's demo truth).\n";
  h += "Contact: PI=demo data; PI Email=none\n";
  h += daily ? "Daily Averages,UNITS: optical depths and exponents are dimensionless, times UTC, "
               "elevation m\n"
             : "All Points,UNITS: optical depths and exponents are dimensionless, times UTC, "
               "elevation m\n";
  return h;
}

std::string exponent_name(const std::array<int, 2>& pair) {
  return std::to_string(pair[0]) + "-" + std::to_string(pair[1]) + "_Angstrom_Exponent";
}

// Level 2.0 is a filtered view of the same measurements that level 1.5 lists in full, so the
// points the two files share have identical values.
std::string all_points(const Site& site, int instrument_number, const Overpass& o,
                       const std::vector<Measurement>& ms, bool level2,
                       const std::array<bool, 22>& measured) {
  std::string t = header(site, level2 ? "2.0" : "1.5", false);
  // Level 1.5 lines end with an extra comma, on the column names and the rows alike, so the two
  // still have the same number of fields.
  const std::string end = level2 ? "\n" : ",\n";
  t += "Date(dd:mm:yyyy),Time(hh:mm:ss),Day_of_Year,Day_of_Year(Fraction)";
  for (int nm : kColumnsNm) t += ",AOD_" + std::to_string(nm) + "nm";
  t += ",Precipitable_Water(cm)";
  for (const auto& p : kExponentPairs) add(t, exponent_name(p));
  t += ",Data_Quality_Level,AERONET_Instrument_Number,AERONET_Site_Name,Site_Latitude(Degrees),"
       "Site_Longitude(Degrees),Site_Elevation(m),Solar_Zenith_Angle(Degrees),Optical_Air_Mass,"
       "Number_of_Wavelengths";
  for (int nm : kColumnsNm) t += ",Exact_Wavelengths_of_AOD(um)_" + std::to_string(nm) + "nm";
  t += end;
  // Eight for a fully equipped site, six without the ultraviolet bands and seven without 1640 nm.
  const int wavelengths = static_cast<int>(std::count(measured.begin(), measured.end(), true));
  // Height comes from the matched pixel in km and is written as whole metres; the zeros after the
  // point are part of the format string.
  const long elevation = std::lround(static_cast<double>(o.height_km) * 1000.0);
  for (const Measurement& m : ms) {
    if (level2 && !m.level2) continue;
    const double sza = solar_zenith_deg(site.lat, site.lon, m.time_s);
    t += date_dmy();
    add(t, clock(m.time_s));
    add(t, std::to_string(kDayOfYear));
    // Day and fraction in one number: 08:30:00 gives 258 + 30600 / 86400 = 258.354167.
    add(t, fixed(kDayOfYear + std::round(m.time_s) / 86400.0));
    for (double v : m.aod) add(t, fixed(v));
    add(t, fixed(m.water_cm));
    for (double v : m.exponent) add(t, fixed(v));
    char tail[256];
    std::snprintf(tail, sizeof tail, ",%s,%d,%s,%.6f,%.6f,%ld.000000,%.6f,%.6f,%d",
                  level2 ? "lev20" : "lev15", instrument_number, site.name, site.lat, site.lon,
                  elevation, sza, air_mass(sza), wavelengths);
    t += tail;
    // Each optical depth column has a matching wavelength field, filled with -999 where the site
    // does not measure it, so the fields stay aligned with the column names.
    for (std::size_t c = 0; c < kColumnsNm.size(); ++c) {
      double um = kFillValue;
      for (std::size_t k = 0; k < kMeasuredNm.size(); ++k) {
        if (kMeasuredNm[k] == kColumnsNm[c] && measured[c]) um = kExactUm[k];
      }
      add(t, fixed(um));
    }
    t += end;
  }
  return t;
}

// Reduces the level 2.0 measurements to a single row of means. Each depth and exponent has its own
// count, since a site may lack some bands; water vapour is present in every measurement and shares
// the overall count n.
std::string daily_average(const Site& site, const Overpass& o, const std::vector<Measurement>& ms) {
  std::string t = header(site, "2.0", true);
  t += "Date(dd:mm:yyyy),Time(hh:mm:ss),Day_of_Year";
  for (int nm : kColumnsNm) t += ",AOD_" + std::to_string(nm) + "nm";
  t += ",Precipitable_Water(cm)";
  for (const auto& p : kExponentPairs) add(t, exponent_name(p));
  for (int nm : kColumnsNm) t += ",N[AOD_" + std::to_string(nm) + "nm]";
  for (const auto& p : kExponentPairs) t += ",N[" + exponent_name(p) + "]";
  t += ",Data_Quality_Level,AERONET_Site_Name,Site_Latitude(Degrees),Site_Longitude(Degrees),"
       "Site_Elevation(m)\n";
  std::array<double, 22> aod{};
  std::array<int, 22> n_aod{};
  std::array<double, 5> ex{};
  std::array<int, 5> n_ex{};
  double water = 0.0;
  int n = 0;
  for (const Measurement& m : ms) {
    if (!m.level2) continue;
    ++n;
    water += m.water_cm;
    for (std::size_t c = 0; c < aod.size(); ++c) {
      // Adding the -999 marker would ruin the mean, so a missing value enters neither the sum nor
      // the count.
      if (m.aod[c] == kFillValue) continue;
      aod[c] += m.aod[c];
      ++n_aod[c];
    }
    for (std::size_t c = 0; c < ex.size(); ++c) {
      if (m.exponent[c] == kFillValue) continue;
      ex[c] += m.exponent[c];
      ++n_ex[c];
    }
  }
  t += date_dmy();
  add(t, "00:00:00");
  add(t, std::to_string(kDayOfYear));
  for (std::size_t c = 0; c < aod.size(); ++c)
    add(t, fixed(n_aod[c] ? aod[c] / n_aod[c] : kFillValue));
  // With no level 2.0 measurement the divisor becomes 1 and the water column reads 0, while depths
  // and exponents read -999.
  add(t, fixed(water / std::max(n, 1)));
  for (std::size_t c = 0; c < ex.size(); ++c) add(t, fixed(n_ex[c] ? ex[c] / n_ex[c] : kFillValue));
  for (int k : n_aod) add(t, std::to_string(k));
  for (int k : n_ex) add(t, std::to_string(k));
  char tail[160];
  std::snprintf(tail, sizeof tail, ",lev20,%s,%.6f,%.6f,%ld.000000\n", site.name, site.lat,
                site.lon, std::lround(static_cast<double>(o.height_km) * 1000.0));
  t += tail;
  t += "</br>\n";
  return t;
}

}  // namespace

// Works in two passes: first the nearest pixel to each site over all granules of the day, then a
// synthetic day of measurements built around that pixel's truth. Nothing is written to disk; the
// texts are returned with relative paths. The same seed and granules give the same files.
std::vector<StationFile> demo_station_files(const std::filesystem::path& dir, Instrument instrument,
                                            const std::vector<std::filesystem::path>& day,
                                            std::uint64_t seed) {
  const DataSet data = load_data_set(dir, instrument);
  std::array<Overpass, kSites.size()> over{};
  for (const std::filesystem::path& path : day) {
    // One granule is held at a time, and its pixels are all compared with each site. Only the best
    // match so far is carried to the next granule.
    const Grid g = read_grid(path);
    for (std::size_t s = 0; s < kSites.size(); ++s) {
      for (std::size_t i = 0; i < g.lat.size(); ++i) {
        const double d = distance_km(kSites[s].lat, kSites[s].lon, static_cast<double>(g.lat[i]),
                                     static_cast<double>(g.lon[i]));
        // Of two equally distant pixels the first one found wins, so the order of the granules in
        // day decides ties.
        if (d >= over[s].distance_km) continue;
        // The row gives the time by sharing the granule's duration evenly: row 100 of 400 in a 360
        // s granule is 90 s after the start.
        const std::size_t row = i / g.cols;
        over[s] = Overpass{d,
                           g.start_s + (g.end_s - g.start_s) * static_cast<double>(row) /
                                           static_cast<double>(g.rows),
                           g.tau[i],
                           g.eta[i],
                           g.lat[i],
                           g.lon[i],
                           g.height_km[i]};
      }
    }
  }

  std::vector<StationFile> files;
  for (std::size_t s = 0; s < kSites.size(); ++s) {
    const Site& site = kSites[s];
    const Overpass& o = over[s];
    // Sites outside the day's swaths, or whose nearest pixel has no optical depth, get no file at
    // all. The search does not fall back to the next pixel with data.
    if (o.distance_km > kMaxDistanceKm || o.tau == kFill) continue;
    // A pixel without eta is taken as a procedure 2 pixel; eta then becomes 1 below, so the truth
    // comes from the fine model alone.
    const bool procedure2 = o.eta == kFill;
    const std::optional<ModelPair> pair = demo_model_pair(data, o.lat, o.lon, procedure2);
    if (!pair) continue;
    const double eta = procedure2 ? 1.0 : static_cast<double>(o.eta);
    const double tau = static_cast<double>(o.tau);

    std::array<bool, 22> measured{};
    for (std::size_t c = 0; c < kColumnsNm.size(); ++c) {
      const int nm = kColumnsNm[c];
      measured[c] = std::find(kMeasuredNm.begin(), kMeasuredNm.end(), nm) != kMeasuredNm.end();
      const bool no_ultraviolet =
          std::any_of(kSitesWithoutUltraviolet.begin(), kSitesWithoutUltraviolet.end(),
                      [&](std::string_view n) { return n == site.name; });
      if ((nm == 340 || nm == 380) && no_ultraviolet) measured[c] = false;
      if (nm == 1640 && std::string_view(site.name) == kSiteWithout1640) measured[c] = false;
    }
    // The 0.55 um depth is split by eta and each part scaled to the wavelength by its own model.
    // With tau 0.5 and eta 0.6 the fine model has 0.3 and the coarse 0.2 at 0.55 um.
    std::array<double, 22> truth{};
    for (std::size_t c = 0; c < kColumnsNm.size(); ++c) {
      const double um = kColumnsNm[c] / 1000.0;
      truth[c] = tau * (eta * relative_depth(data, pair->fine, um) +
                        (1.0 - eta) * relative_depth(data, pair->coarse, um));
    }

    // The site's own day: a drift and a swell that vanish at the overpass.
    SplitMix64 rng(seed ^ kStreamStations ^ (0x9E3779B97F4A7C15ULL * (s + 1)));
    // The draws from here on share the site's stream, so adding, removing or reordering one
    // changes the values drawn after it for that site, though not for other sites.
    const double drift = rng.uniform(-0.04, 0.06);  // per hour
    const double swell = rng.uniform(0.0, 0.12);
    const double period_h = rng.uniform(6.0, 10.0);
    const double water0 = rng.uniform(1.2, 3.0);  // cm
    const double phase_min = rng.uniform(0.0, kStepMinutes);
    // Two cloudy spells, outside the hour around the overpass.
    std::array<std::array<double, 2>, 2> gaps{};
    // Each gap takes the same number of draws on either side of the overpass. Before it, a 60
    // minute gap with a last draw of 0.5 runs from 130 to 70 minutes ahead of the overpass. The
    // two gaps may overlap.
    for (auto& gap : gaps) {
      // Before the overpass the morning is short (about 3 h): the spell
      // stays inside it.
      const double len = rng.uniform(45.0, 90.0) * 60.0;
      const bool before = rng.uniform() < 0.5;
      const double start =
          before ? o.time_s - kCalmMinutes * 60.0 - len - rng.uniform(0.0, 1.0) * 3600.0
                 : o.time_s + kCalmMinutes * 60.0 + rng.uniform(0.0, 3.0) * 3600.0;
      gap = {start, start + len};
    }

    std::vector<Measurement> ms;
    // Steps back from the overpass in whole 15 minute steps to midnight or just before it. An
    // overpass at 30725 s needs 35 steps and gives -775 s; the phase then shifts the whole series
    // by up to one step.
    const double first = o.time_s - std::ceil(o.time_s / 60.0 / kStepMinutes) * kStepMinutes * 60.0;
    for (double t0 = first + phase_min * 60.0; t0 < 86400.0; t0 += kStepMinutes * 60.0) {
      // Rounded to whole seconds so that the clock time and the day fraction in a row agree. The
      // jitter of up to a minute is far below the step, so the times stay in ascending order.
      const double t = std::round(t0 + rng.uniform(-60.0, 60.0));
      if (t < 0.0 || t >= 86400.0) continue;
      if (solar_zenith_deg(site.lat, site.lon, t) > kMaxZenith) continue;
      bool cloudy = false;
      for (const auto& gap : gaps) cloudy = cloudy || (t >= gap[0] && t < gap[1]);
      // Drawn before the cloud test, so a cloudy point uses this draw too; moving it after the
      // test would change the later values.
      const bool dropped = rng.uniform() < kDropChance;
      if (cloudy) continue;
      const double h = (t - o.time_s) / 3600.0;
      // Equal to 1 at the overpass, where h is 0, so the series passes through the pixel's truth
      // apart from noise. With drift 0.05, swell 0.1 and period 8 h, two hours later it is 1 + 0.1
      // + 0.1 = 1.2.
      const double factor = 1.0 + drift * h + swell * (1.0 - std::cos(2.0 * kPi * h / period_h));
      Measurement m{};
      m.time_s = t;
      m.level2 = !dropped && air_mass(solar_zenith_deg(site.lat, site.lon, t)) <= kMaxLevel2AirMass;
      m.water_cm = water0 * (1.0 + 0.03 * h);
      for (std::size_t c = 0; c < kColumnsNm.size(); ++c) {
        // Drawn for unmeasured columns as well, so a site's missing bands do not shift the noise
        // of the others.
        const double noise = kNoise * gaussian(rng);
        // Noise may lower a depth to no less than a fifth of its noise-free value, which keeps it
        // positive for the logarithms below. A value of 0.02 with noise -0.03 becomes 0.004.
        m.aod[c] =
            measured[c] ? std::max(truth[c] * factor + noise, 0.2 * truth[c] * factor) : kFillValue;
      }
      for (std::size_t k = 0; k < kExponentPairs.size(); ++k) {
        // The wavelengths of kExponentPairs must appear in kColumnsNm; otherwise the index would
        // be one past the end of m.aod.
        const auto col = [&](int nm) {
          return static_cast<std::size_t>(std::find(kColumnsNm.begin(), kColumnsNm.end(), nm) -
                                          kColumnsNm.begin());
        };
        const double a = m.aod[col(kExponentPairs[k][0])];
        const double b = m.aod[col(kExponentPairs[k][1])];
        // Negative slope of log depth over log wavelength, taken from the noisy depths so that it
        // agrees with the row's own columns. Depths of 0.4 at 440 nm and 0.2 at 870 nm give about
        // 1.02.
        m.exponent[k] =
            a == kFillValue || b == kFillValue
                ? kFillValue
                : -std::log(a / b) /
                      std::log(static_cast<double>(kExponentPairs[k][0]) / kExponentPairs[k][1]);
      }
      ms.push_back(m);
    }

    const std::string name = site.name;
    files.push_back(
        {std::filesystem::path("stations") / (name + ".lev20"),
         all_points(site, kFirstInstrument + static_cast<int>(s), o, ms, true, measured)});
    // Both extra files reuse the measurements just made, so they agree with the level 2.0 file
    // without drawing new random numbers.
    if (name == kSiteWithVariants) {
      files.push_back(
          {std::filesystem::path("stations") / (name + ".lev15"),
           all_points(site, kFirstInstrument + static_cast<int>(s), o, ms, false, measured)});
      files.push_back({std::filesystem::path("stations") / "daily" / (name + ".lev20"),
                       daily_average(site, o, ms)});
    }
  }
  return files;
}

}  // namespace aod::demo
