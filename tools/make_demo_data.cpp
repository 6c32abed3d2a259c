// make_demo_data: writes a complete, self-consistent set of input files for
// one run of the land aerosol retrieval, so that the program can be run and
// tested without the operational tables.
//
//   make_demo_data --instrument MODIS|VIIRS [--seed N] [--out DIR]
//                  [--refl R466 R644 R212] [--no-granule] [--day N [--day-rows R]]
//                  [--gshhs DIR] [--full-size]
//
// Files written into DIR (created if needed):
//   - the instrument's four band lookup tables (five aerosol models each),
//   - aerosol_land_map.v3, the seasonal aerosol-type map,
//   - urban_global.dat, the urban percentage grid (MODIS only),
//   - land_input.dat, one pixel that inversion procedure 1 accepts,
//   - granule.nc (unless --no-granule), a swath of pixels simulated from the
//     tables just written by the retrieval's own forward model, with the
//     optical depth and fine-mode weight of each (tools/demo_granule.cpp),
//   - the same granule in the instrument's L1B layout (unless --no-granule):
//     observation, geolocation and cloud mask files under the products'
//     names, and l1b_truth.nc beside them (tools/demo_l1b.cpp).
//   - with --day N, day/demo_YYYYMMDDTHHMMSS.nc: N smaller granules of one
//     day (R rows each, 64 by default), successive segments of successive
//     orbits, named after their start time, and stations/, the sun
//     photometer files of the ground sites those granules see
//     (tools/demo_stations.h).
//
// The granules' land and water come from the GSHHS shore polygons of
// python-cartopy-data (tools/demo_coastline.h), under DIR of --gshhs.
//
// The seed defaults to 1 and DIR to the working directory.  Unless --refl
// gives them, the pixel's reflectances are those of the model that the map
// assigns to its cell at a 0.55 um optical depth of 0.5, over a surface that
// follows the retrieval's surface relations, computed directly at the
// pixel's geometry and height; a retrieval on the written files should
// therefore find roughly that optical depth.
//
// The tables come from a simple but physically shaped atmosphere: single
// scattering by Rayleigh molecules and by aerosol with a Henyey-Greenstein
// phase function, a mild multiple-scattering gain and a soft saturation,
// two-stream-like transmissions and a spherical albedo that grows with
// optical depth.  Everything is strictly positive and smooth in every axis,
// so interpolation and inversion behave on these tables as they do on real
// ones.  The seed perturbs the model parameters, the map regions and the
// towns of the urban grid a little; the same seed always gives the same
// bytes.  The text and binary files use only the standard library; the
// granule is simulated through the retrieval core and written with the
// netCDF library.
//
// Exit status: 0 on success, 1 on an I/O error, 2 on a usage error.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/demo_coastline.h"
#include "tools/demo_granule.h"
#include "tools/demo_l1b.h"
#include "tools/demo_stations.h"
#include "tools/splitmix64.h"

namespace {

using aod::SplitMix64;

// Independent streams for the parts of the data set, so that a change in
// how one part draws numbers does not shift the others.
constexpr std::uint64_t kStreamModels = 0x6D6F64656C730001ULL;
constexpr std::uint64_t kStreamMap = 0x6D61700000000002ULL;
constexpr std::uint64_t kStreamUrban = 0x757262616E000003ULL;

SplitMix64 stream(std::uint64_t seed, std::uint64_t tag) {
  SplitMix64 mix(seed ^ tag);
  mix.next();
  return SplitMix64(mix.next());
}

// ---------------------------------------------------------------------------
// Table axes and bands.

constexpr double kPi = 3.14159265358979323846;
constexpr double kRad = kPi / 180.0;

constexpr std::array<double, 11> kSolarZenith{0.0,  6.0,  12.0, 24.0, 36.0, 48.0,
                                              54.0, 60.0, 66.0, 72.0, 84.0};
constexpr std::array<double, 15> kViewZenith{0.0,  6.0,  12.0, 18.0, 24.0, 30.0, 36.0, 42.0,
                                             48.0, 54.0, 60.0, 66.0, 72.0, 78.0, 84.0};
constexpr int kNumAzimuth = 16;  // 0 to 180 degrees in 12-degree steps
constexpr double kAzimuthStep = 12.0;

// Optical depth nodes at 0.55 um.
constexpr std::array<double, 7> kTau55{0.0, 0.25, 0.5, 1.0, 2.0, 3.0, 5.0};

// Wavelength of the reference band to which the Angstrom law is tied.
constexpr double kRefWavelength = 0.554;

struct Band {
  double wavelength;  // band centre, um
  const char* file;
  double gas_od;  // absorbing-gas optical depth
};

struct Instrument {
  const char* flag;
  std::array<Band, 4> bands;
  bool urban_grid;
};

constexpr Instrument kModis{"MODIS",
                            {{{0.466, "lookup_land_w0466.v4", 0.0032},
                              {0.554, "lookup_land_w0554.v4", 0.0090},
                              {0.645, "lookup_land_w0645.v4", 0.0065},
                              {2.113, "lookup_land_w2113.v4", 0.0120}}},
                            true};

constexpr Instrument kViirs{"VIIRS",
                            {{{0.488, "lookup_land_w0488.npp3", 0.0045},
                              {0.554, "lookup_land_w0554.v4", 0.0090},
                              {0.670, "lookup_land_w0670.npp3", 0.0050},
                              {2.257, "lookup_land_w2257.npp3", 0.0150}}},
                            false};

// Rayleigh optical depth of the standard atmosphere.
double rayleigh_od(double lambda) { return 0.0088 * std::pow(lambda, 0.2 * lambda - 4.15); }

// ---------------------------------------------------------------------------
// Aerosol models.

struct Model {
  const char* label;
  double angstrom;   // optical depth ~ lambda^(-angstrom)
  double qext55;     // extinction efficiency at the reference band
  double g55;        // asymmetry parameter at the reference band
  double g_slope;    // change of g per um
  double ssa55;      // single-scattering albedo at the reference band
  double ssa_slope;  // change of ssa per um
  double ssa_blue;   // extra absorption towards the blue (dust)
  double cross_um2;  // mean geometric cross-section, um^2
  double reff_um;    // effective radius, um
  double density;    // particle density, g/cm^3
  double masscoef;   // column mass per unit 0.55 um optical depth
};

constexpr std::array<Model, 5> kBaseModels{{
    {"CONTN", 1.0, 2.4, 0.66, -0.02, 0.900, -0.010, 0.000, 0.12, 0.35, 1.8, 1.9},
    {"BACKG", 1.7, 2.2, 0.64, -0.02, 0.950, -0.015, 0.000, 0.05, 0.15, 1.5, 1.2},
    {"SMOKE", 1.9, 2.6, 0.66, -0.02, 0.900, -0.025, 0.000, 0.06, 0.14, 1.4, 1.1},
    {"URBAN", 1.5, 2.4, 0.65, -0.02, 0.920, -0.020, 0.000, 0.05, 0.16, 1.6, 1.3},
    {"DUST ", 0.3, 2.5, 0.72, 0.00, 0.954, 0.010, 0.073, 1.80, 1.50, 2.6, 3.8},
}};

// The seed moves every model parameter a little, keeping each in its
// physical range.
std::array<Model, 5> perturbed_models(std::uint64_t seed) {
  SplitMix64 rng = stream(seed, kStreamModels);
  std::array<Model, 5> models = kBaseModels;
  for (Model& m : models) {
    m.angstrom += rng.uniform(-0.05, 0.05);
    m.qext55 *= 1.0 + rng.uniform(-0.03, 0.03);
    m.g55 += rng.uniform(-0.01, 0.01);
    m.ssa55 += rng.uniform(-0.005, 0.005);
    m.cross_um2 *= 1.0 + rng.uniform(-0.05, 0.05);
    m.reff_um *= 1.0 + rng.uniform(-0.05, 0.05);
    m.masscoef *= 1.0 + rng.uniform(-0.05, 0.05);
  }
  return models;
}

double clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }

double ssa_of(const Model& m, double lambda) {
  const double s = m.ssa55 + m.ssa_slope * (lambda - kRefWavelength) -
                   m.ssa_blue * std::exp(-(lambda - 0.466) / 0.25);
  return clamp(s, 0.85, 0.97);
}

double asym_of(const Model& m, double lambda) {
  return clamp(m.g55 + m.g_slope * (lambda - kRefWavelength), 0.6, 0.75);
}

// Spectral scaling of optical depth and extinction efficiency.
double spectral(const Model& m, double lambda) {
  return std::pow(lambda / kRefWavelength, -m.angstrom);
}

// Optical properties of one model in one band, as listed in the tables.
struct OpticalProperties {
  double ssa, qext, bext, vext, mext, masscoef;
};

OpticalProperties optical_properties(const Model& m, double lambda) {
  OpticalProperties p{};
  p.ssa = ssa_of(m, lambda);
  p.qext = m.qext55 * spectral(m, lambda);
  p.bext = p.qext * m.cross_um2;
  p.vext = 0.75 * p.qext / m.reff_um;
  p.mext = p.vext / m.density;
  p.masscoef = m.masscoef;
  return p;
}

// ---------------------------------------------------------------------------
// Radiative quantities.

struct Column {
  double tau_a;  // aerosol optical depth
  double tau_r;  // Rayleigh optical depth
  double tau_g;  // absorbing-gas optical depth
  double ssa;    // aerosol single-scattering albedo
  double g;      // aerosol asymmetry parameter
};

// Henyey-Greenstein phase function, normalised to 4 pi over the sphere.
double phase_hg(double g, double cos_scat) {
  const double d = 1.0 + g * g - 2.0 * g * cos_scat;
  return (1.0 - g * g) / (d * std::sqrt(d));
}

double phase_rayleigh(double cos_scat) { return 0.75 * (1.0 + cos_scat * cos_scat); }

// cos of the scattering angle; relative azimuth 180 is the backscatter side.
double cos_scattering(double th0_deg, double thv_deg, double phi_deg) {
  return std::cos(phi_deg * kRad) * std::sin(thv_deg * kRad) * std::sin(th0_deg * kRad) -
         std::cos(thv_deg * kRad) * std::cos(th0_deg * kRad);
}

// Bound that the path reflectance approaches, but never reaches, at grazing
// geometry and large optical depth.
constexpr double kPathCap = 1.0;

// Cosine of a path with the plane-parallel air mass tempered near the
// horizon, where curvature and attenuation keep the real air mass finite;
// it differs from mu by well under 1 % above 30 degrees elevation.
double tempered_mu(double mu) {
  constexpr double kFloor = 0.15;
  return std::sqrt(mu * mu + kFloor * kFloor) / std::sqrt(1.0 + kFloor * kFloor);
}

double path_reflectance(const Column& c, double mu0, double mu, double cos_scat) {
  const double scat_a = c.ssa * c.tau_a;
  const double single = (scat_a * phase_hg(c.g, cos_scat) + c.tau_r * phase_rayleigh(cos_scat)) /
                        (4.0 * tempered_mu(mu0) * tempered_mu(mu));
  const double multiple = 1.0 + 0.1 * (scat_a + c.tau_r);
  const double gas = std::exp(-c.tau_g * (1.0 / mu0 + 1.0 / mu));
  const double x = single * multiple * gas;
  // Saturation x / (1 + x/cap): the loss of light along thicker paths,
  // strictly increasing and bounded by kPathCap, so that the values stay
  // distinct from node to node even at the largest air masses.
  return x / (1.0 + x / kPathCap);
}

// Direct plus diffuse transmission along a path of cosine mu.
double transmission(const Column& c, double mu) {
  const double tau = c.tau_a + c.tau_r;
  const double direct = std::exp(-tau / mu);
  // Share of the extinction that is scattered into the forward hemisphere.
  const double fwd = (c.ssa * c.tau_a * 0.5 * (1.0 + c.g) + 0.5 * c.tau_r) / tau;
  const double diffuse = fwd * (1.0 - direct) * std::exp(-(1.0 - fwd) * tau / mu);
  return (direct + diffuse) * std::exp(-c.tau_g / mu);
}

// Upward transmission; depends mildly on the sun through the aerosol.
double transmission_up(const Column& c, double mu, double mu0) {
  return transmission(c, mu) * (1.0 - 0.01 * (1.0 - mu0) * (1.0 - std::exp(-c.tau_a)));
}

// Spherical albedo (backscatter ratio) of the atmosphere.
double spherical_albedo(const Column& c) {
  const double x = 2.0 * c.tau_r + 0.6 * c.ssa * c.tau_a * (1.0 - c.g);
  return 0.32 * (1.0 - std::exp(-x));
}

Column column_of(const Model& m, const Band& b, double tau55, double pressure_ratio) {
  Column c{};
  c.tau_a = tau55 * spectral(m, b.wavelength);
  c.tau_r = rayleigh_od(b.wavelength) * pressure_ratio;
  c.tau_g = b.gas_od;
  c.ssa = ssa_of(m, b.wavelength);
  c.g = asym_of(m, b.wavelength);
  return c;
}

// ---------------------------------------------------------------------------
// Fixed-width field writers, producing what a formatted Fortran write of
// the same edit descriptor would produce.

[[noreturn]] void field_overflow(double v, int w) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "value %.6g does not fit a %d-column field", v, w);
  throw std::logic_error(buf);
}

// Fw.d
void put_f(std::string& out, int w, int d, double v) {
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%*.*f", w, d, v);
  if (n != w) field_overflow(v, w);
  out.append(buf, static_cast<std::size_t>(n));
}

// Ew.d: "0." then d digits, then E, sign and two exponent digits,
// right-aligned in w columns.
void put_e(std::string& out, int w, int d, double v) {
  std::string field;
  if (v == 0.0) {
    field = "0." + std::string(static_cast<std::size_t>(d), '0') + "E+00";
  } else {
    char buf[64];
    // d significant digits as "m.mmmE+xx", exponent one below Fortran's.
    std::snprintf(buf, sizeof buf, "%.*E", d - 1, std::fabs(v));
    const std::string_view s(buf);
    const std::size_t epos = s.find('E');
    std::string digits;
    for (std::size_t i = 0; i < epos; ++i) {
      if (s[i] != '.') digits.push_back(s[i]);
    }
    int exponent = 0;
    std::from_chars(s.data() + epos + 1, s.data() + s.size(), exponent);
    exponent += 1;
    if (exponent < -99 || exponent > 99) field_overflow(v, w);
    char ebuf[16];
    std::snprintf(ebuf, sizeof ebuf, "E%c%02d", exponent < 0 ? '-' : '+',
                  exponent < 0 ? -exponent : exponent);
    field = (v < 0.0 ? "-0." : "0.") + digits + ebuf;
  }
  if (field.size() > static_cast<std::size_t>(w)) field_overflow(v, w);
  out.append(static_cast<std::size_t>(w) - field.size(), ' ');
  out += field;
}

// nX with a label: exactly n columns holding the label, blank-padded.
void put_x(std::string& out, std::size_t n, std::string_view label) {
  if (label.size() > n) throw std::logic_error("label too long");
  out += label;
  out.append(n - label.size(), ' ');
}

// ---------------------------------------------------------------------------
// Lookup tables.

std::string build_table(const Band& band, const std::array<Model, 5>& models, int model_count) {
  std::string out;
  out.reserve(1'300'000);
  char text[160];
  for (int itab = 0; itab < model_count; ++itab) {
    const Model& m = models[static_cast<std::size_t>(itab)];

    // View zenith axis: (5X,15F8.3)
    put_x(out, 5, "THET:");
    for (double th : kViewZenith) put_f(out, 8, 3, th);
    out += '\n';
    // Relative azimuth axis: (5X,16F8.3)
    put_x(out, 5, "PHI: ");
    for (int k = 0; k < kNumAzimuth; ++k) {
      put_f(out, 8, 3, kAzimuthStep * k);
    }
    out += '\n';

    const OpticalProperties op = optical_properties(m, band.wavelength);
    for (std::size_t itau = 0; itau < kTau55.size(); ++itau) {
      const Column col = column_of(m, band, kTau55[itau], 1.0);

      std::snprintf(text, sizeof text, " MODEL %d %s  BAND %.3f UM  NODE %zu  TAU(0.55 UM) %.3f",
                    itab + 1, m.label, band.wavelength, itau + 1, kTau55[itau]);
      out += text;
      out += '\n';

      // Optical properties: (6(5x,f9.4))
      put_x(out, 5, " SSA=");
      put_f(out, 9, 4, op.ssa);
      put_x(out, 5, " QEX=");
      put_f(out, 9, 4, op.qext);
      put_x(out, 5, " BEX=");
      put_f(out, 9, 4, op.bext);
      put_x(out, 5, " VEX=");
      put_f(out, 9, 4, op.vext);
      put_x(out, 5, " MEX=");
      put_f(out, 9, 4, op.mext);
      put_x(out, 5, " MSC=");
      put_f(out, 9, 4, op.masscoef);
      out += '\n';

      // Wavelength: (10x,F9.4,3(4x,f9.4))
      put_x(out, 10, " WAVE(UM)=");
      put_f(out, 9, 4, band.wavelength);
      put_x(out, 4, " OD=");
      put_f(out, 9, 4, col.tau_a);
      put_x(out, 4, "ROD=");
      put_f(out, 9, 4, col.tau_r);
      put_x(out, 4, "GOD=");
      put_f(out, 9, 4, col.tau_g);
      out += '\n';

      const double sbar = spherical_albedo(col);
      for (double th0 : kSolarZenith) {
        const double mu0 = std::cos(th0 * kRad);

        // Solar zenith: (5x,f8.3,5x,f8.5,2(5x,e11.4))
        put_x(out, 5, "THE0=");
        put_f(out, 8, 3, th0);
        put_x(out, 5, " MU0=");
        put_f(out, 8, 5, mu0);
        put_x(out, 5, "SBAR=");
        put_e(out, 11, 4, sbar);
        put_x(out, 5, "  FD=");
        put_e(out, 11, 4, transmission(col, mu0));
        out += '\n';

        // Upward transmission per view zenith node: (3X,15e11.5)
        put_x(out, 3, " T=");
        for (double thv : kViewZenith) {
          put_e(out, 11, 5, transmission_up(col, std::cos(thv * kRad), mu0));
        }
        out += '\n';

        std::snprintf(text, sizeof text,
                      " PATH REFLECTANCE AT SOLAR ZENITH %.1f: ROWS VIEW "
                      "ZENITH 0-84, COLUMNS RELATIVE AZIMUTH 0-180",
                      th0);
        out += text;
        out += '\n';

        // Path reflectance, one line per view zenith node: (16e11.5)
        for (double thv : kViewZenith) {
          const double mu = std::cos(thv * kRad);
          for (int k = 0; k < kNumAzimuth; ++k) {
            const double c = cos_scattering(th0, thv, kAzimuthStep * k);
            put_e(out, 11, 5, path_reflectance(col, mu0, mu, c));
          }
          out += '\n';
        }
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Seasonal aerosol-type map.  Digits: 0 background, 1 smoke, 2 urban and
// industrial, 3 dust.

constexpr int kMapCols = 360;
constexpr int kMapRows = 180;
constexpr int kDJF = 1, kMAM = 2, kJJA = 4, kSON = 8, kAll = 15;

struct Region {
  int digit;
  double lat_lo, lat_hi, lon_lo, lon_hi;
  int seasons;
};

// Painted in order; a later region overrides an earlier one.
constexpr std::array<Region, 18> kRegions{{
    // Dust over the desert belts.
    {3, 16, 32, -17, 58, kAll},                // Sahara and Arabia
    {3, 12, 16, -17, 35, kMAM | kJJA},         // Sahel in the dust season
    {3, 36, 46, 75, 112, kMAM | kJJA | kSON},  // central Asian deserts
    {3, -30, -20, 120, 140, kDJF | kSON},      // Australian interior
    {3, 28, 37, -117, -105, kMAM | kJJA},      // North American deserts
    // Smoke in the burning seasons of the tropical and boreal belts.
    {1, 2, 12, -17, 35, kDJF},            // northern African savanna
    {1, -18, -3, 12, 40, kJJA | kSON},    // southern African savanna
    {1, -20, -4, -66, -44, kJJA | kSON},  // South American savanna
    {1, 12, 25, 95, 108, kMAM},           // south-east Asia
    {1, -5, 3, 98, 118, kSON},            // equatorial islands
    {1, 52, 66, -135, -95, kJJA},         // boreal America
    {1, 50, 64, 95, 135, kMAM | kJJA},    // boreal Asia
    // Urban and industrial patches.
    {2, 26, 41, 108, 122, kAll},                // eastern Asia
    {2, 22, 31, 74, 89, kDJF | kMAM | kSON},    // northern India
    {2, 33, 44, -90, -72, kMAM | kJJA | kSON},  // eastern North America
    {2, 45, 53, 0, 22, kMAM | kJJA},            // western Europe
    {2, 34, 38, 135, 141, kAll},                // Japan
    {2, -27, -22, -50, -43, kDJF | kMAM},       // south-east South America
}};

// Cell centres of map column k and row j (both 1-based): the retrieval
// places a pixel at column nint(lon + 0.5) + 181 and row
// 91 - nint(lat + 0.5).
double cell_lon(int k) { return static_cast<double>(k) - 181.5; }
double cell_lat(int j) { return 90.5 - static_cast<double>(j); }

using SeasonMap = std::vector<std::uint8_t>;  // kMapCols * kMapRows digits

std::array<SeasonMap, 4> build_map(std::uint64_t seed) {
  SplitMix64 rng = stream(seed, kStreamMap);
  std::array<SeasonMap, 4> maps;
  for (SeasonMap& m : maps) m.assign(kMapCols * kMapRows, 0);

  for (const Region& r : kRegions) {
    // Whole-degree shifts of the edges, then a ragged edge row by row.
    const double lat_lo = r.lat_lo + rng.integer(-2, 2);
    const double lat_hi = r.lat_hi + rng.integer(-2, 2);
    const double lon_lo = r.lon_lo + rng.integer(-2, 2);
    const double lon_hi = r.lon_hi + rng.integer(-2, 2);
    for (int j = 1; j <= kMapRows; ++j) {
      const double lat = cell_lat(j);
      const double west = lon_lo + rng.integer(-1, 1);
      const double east = lon_hi + rng.integer(-1, 1);
      if (lat < lat_lo || lat > lat_hi) continue;
      for (int k = 1; k <= kMapCols; ++k) {
        const double lon = cell_lon(k);
        if (lon < west || lon > east) continue;
        for (int s = 0; s < 4; ++s) {
          if ((r.seasons >> s) & 1) {
            maps[static_cast<std::size_t>(s)]
                [static_cast<std::size_t>((j - 1) * kMapCols + (k - 1))] =
                    static_cast<std::uint8_t>(r.digit);
          }
        }
      }
    }
  }
  return maps;
}

std::string map_text(const std::array<SeasonMap, 4>& maps) {
  static constexpr std::array<const char*, 4> kSeason{"DJF", "MAM", "JJA", "SON"};
  std::string out;
  out.reserve(4 * (80 + kMapRows * (2 * kMapCols)));
  for (std::size_t s = 0; s < 4; ++s) {
    out += kSeason[s];
    out +=
        " AEROSOL TYPE: 0 BACKGROUND, 1 SMOKE, 2 URBAN, 3 DUST; ONE-DEGREE "
        "CELLS, ROWS NORTH TO SOUTH, COLUMNS WEST TO EAST";
    out += '\n';
    // Each row as (i1,359(1x,i1)).
    for (int j = 0; j < kMapRows; ++j) {
      for (int k = 0; k < kMapCols; ++k) {
        if (k > 0) out += ' ';
        out += static_cast<char>('0' + maps[s][static_cast<std::size_t>(j * kMapCols + k)]);
      }
      out += '\n';
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The demo pixel: a savanna pixel in the burning season, low terrain, so
// that the map gives the smoke model and the urban grid is empty there.

struct Pixel {
  double solar_zenith = 35.0;
  double solar_azimuth = 150.0;
  double view_zenith = 20.0;
  double view_azimuth = 30.0;  // relative azimuth 60
  double lon = -60.3;
  double lat = -10.2;
  double height_km = 0.2;
  int month = 8;
  double tau55 = 0.5;     // optical depth the default reflectances carry
  double refw212 = 0.12;  // measured 2.1 um reflectance
};

int nint(double x) { return static_cast<int>(x < 0.0 ? std::ceil(x - 0.5) : std::floor(x + 0.5)); }

int season_of(int month) { return (month == 12 ? 0 : month) / 3; }

int map_digit_at(const std::array<SeasonMap, 4>& maps, const Pixel& p) {
  const int col = nint(p.lon + 0.5) + 181;
  const int row = 91 - nint(p.lat + 0.5);
  return maps[static_cast<std::size_t>(season_of(p.month))]
             [static_cast<std::size_t>((row - 1) * kMapCols + (col - 1))];
}

// Reflectances that a surface obeying the retrieval's surface relations
// would show under the model of the pixel's map cell at the pixel's optical
// depth, computed directly at the pixel geometry.
std::array<double, 3> consistent_reflectances(const Instrument& inst, const Model& m,
                                              const Pixel& p) {
  const double mdphi = std::fabs((p.solar_azimuth - p.view_azimuth) - 180.0);
  const double mu0 = std::cos(p.solar_zenith * kRad);
  const double mu = std::cos(p.view_zenith * kRad);
  const double cs = cos_scattering(p.solar_zenith, p.view_zenith, mdphi);
  const double scat_deg = std::acos(cs) / kRad;
  const double pressure_ratio = std::exp(-p.height_km / 7.5);

  struct Atm {
    double path, fdt, sbar;
  };
  auto atm = [&](const Band& b) {
    const Column c = column_of(m, b, p.tau55, pressure_ratio);
    return Atm{path_reflectance(c, mu0, mu, cs), transmission(c, mu0) * transmission_up(c, mu, mu0),
               spherical_albedo(c)};
  };
  auto toa = [](const Atm& a, double rho) { return a.path + rho * a.fdt / (1.0 - rho * a.sbar); };

  const Atm a466 = atm(inst.bands[0]);
  const Atm a644 = atm(inst.bands[2]);
  const Atm a212 = atm(inst.bands[3]);
  const double d = p.refw212 - a212.path;
  const double rho212 = d / (a212.fdt + d * a212.sbar);

  double rho644 = 0.0;
  double rho466 = 0.0;
  if (inst.urban_grid) {  // MODIS relations, no urban share at the pixel
    const double slope644 = 0.002 * scat_deg + 0.58 - 0.27;
    const double yint644 = 0.033 - 0.00025 * scat_deg;
    rho644 = slope644 * rho212 + yint644;
    rho466 = 0.49 * rho644 + 0.005;
  } else {
    rho644 = 0.559 * rho212;
    rho466 = 0.645 * rho644;
  }
  return {toa(a466, rho466), toa(a644, rho644), p.refw212};
}

std::string input_text(const Instrument& inst, const Pixel& p,
                       const std::array<std::string, 3>& refl) {
  std::string out;
  char buf[160];
  out += "refw466 refw644 refw212\n";
  out += refl[0] + ' ' + refl[1] + ' ' + refl[2] + '\n';
  out += "solar_zenith solar_azimuth view_zenith view_azimuth\n";
  std::snprintf(buf, sizeof buf, "%.1f %.1f %.1f %.1f\n", p.solar_zenith, p.solar_azimuth,
                p.view_zenith, p.view_azimuth);
  out += buf;
  out += "lon lat height_km\n";
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f\n", p.lon, p.lat, p.height_km);
  out += buf;
  out += "month\n";
  std::snprintf(buf, sizeof buf, "%d\n", p.month);
  out += buf;
  out += "instrument flag\n";
  out += inst.flag;
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------
// Urban percentage grid: 3601 x 1801 nodes at 0.1 degree, longitude
// fastest, as one length-framed little-endian binary record.

constexpr int kUrbanNx = 3601;
constexpr int kUrbanNy = 1801;
constexpr std::int32_t kUrbanRecord = kUrbanNx * kUrbanNy * 4;

struct City {
  double lon, lat, peak, sigma_deg;
};

constexpr std::array<City, 20> kCities{{
    {116.4, 39.9, 95, 0.30},  {121.5, 31.2, 100, 0.30}, {139.7, 35.7, 100, 0.40},
    {77.2, 28.6, 90, 0.30},   {72.9, 19.1, 95, 0.20},   {-74.0, 40.7, 100, 0.30},
    {-118.2, 34.1, 90, 0.40}, {-87.6, 41.9, 85, 0.25},  {-99.1, 19.4, 95, 0.30},
    {-46.6, -23.5, 95, 0.30}, {-58.4, -34.6, 85, 0.25}, {2.35, 48.85, 90, 0.25},
    {-0.1, 51.5, 90, 0.30},   {31.2, 30.05, 90, 0.25},  {3.4, 6.5, 80, 0.25},
    {28.0, -26.2, 75, 0.30},  {37.6, 55.75, 90, 0.30},  {106.8, -6.2, 90, 0.25},
    {100.5, 13.75, 85, 0.25}, {151.2, -33.9, 75, 0.30},
}};

void put_le32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v & 0xFFu);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFFu);
  p[2] = static_cast<unsigned char>((v >> 16) & 0xFFu);
  p[3] = static_cast<unsigned char>((v >> 24) & 0xFFu);
}

std::uint32_t get_le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The whole file image: leading length, grid, trailing length.  The grid
// is built in place (all-zero bytes are 0.0f), so the file is one buffer
// written at once.
std::vector<unsigned char> build_urban(std::uint64_t seed, const Pixel& p) {
  SplitMix64 rng = stream(seed, kStreamUrban);
  std::vector<City> cities(kCities.begin(), kCities.end());
  for (City& c : cities) {
    c.peak = std::fmin(100.0, c.peak * (1.0 + rng.uniform(-0.1, 0.1)));
    c.sigma_deg *= 1.0 + rng.uniform(-0.15, 0.15);
  }
  // Smaller towns at seeded places, none near the demo pixel.
  for (int n = 0; n < 30;) {
    City t{rng.uniform(-125.0, 145.0), rng.uniform(-40.0, 60.0), rng.uniform(20.0, 70.0),
           rng.uniform(0.08, 0.2)};
    if (std::fabs(t.lon - p.lon) < 5.0 && std::fabs(t.lat - p.lat) < 5.0) {
      continue;
    }
    cities.push_back(t);
    ++n;
  }

  std::vector<unsigned char> bytes(static_cast<std::size_t>(kUrbanRecord) + 8);
  unsigned char* const grid = bytes.data() + 4;
  for (const City& c : cities) {
    const double coslat = std::fmax(std::cos(c.lat * kRad), 0.2);
    const double reach_lat = 4.0 * c.sigma_deg;
    const double reach_lon = reach_lat / coslat;
    const int i0 = std::max(1, nint((c.lon - reach_lon + 180.0) / 0.1) + 1);
    const int i1 = std::min(kUrbanNx, nint((c.lon + reach_lon + 180.0) / 0.1) + 1);
    const int j0 = std::max(1, nint((c.lat - reach_lat + 90.0) / 0.1) + 1);
    const int j1 = std::min(kUrbanNy, nint((c.lat + reach_lat + 90.0) / 0.1) + 1);
    for (int j = j0; j <= j1; ++j) {
      const double dy = (-90.0 + 0.1 * (j - 1)) - c.lat;
      for (int i = i0; i <= i1; ++i) {
        const double dx = ((-180.0 + 0.1 * (i - 1)) - c.lon) * coslat;
        const double v =
            c.peak * std::exp(-(dx * dx + dy * dy) / (2.0 * c.sigma_deg * c.sigma_deg));
        if (v < 0.05) continue;
        unsigned char* cell = grid + 4 * (static_cast<std::size_t>(j - 1) * kUrbanNx +
                                          static_cast<std::size_t>(i - 1));
        const auto old = std::bit_cast<float>(get_le32(cell));
        const auto sum = static_cast<float>(std::fmin(100.0, static_cast<double>(old) + v));
        put_le32(cell, std::bit_cast<std::uint32_t>(sum));
      }
    }
  }
  put_le32(bytes.data(), static_cast<std::uint32_t>(kUrbanRecord));
  put_le32(bytes.data() + 4 + kUrbanRecord, static_cast<std::uint32_t>(kUrbanRecord));
  return bytes;
}

// ---------------------------------------------------------------------------
// Output and command line.

struct IoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

void write_file(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw IoError("cannot create " + path.string());
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  f.close();
  if (!f) throw IoError("cannot write " + path.string());
}

void write_file(const std::filesystem::path& path, const std::string& s) {
  write_file(path, s.data(), s.size());
}

struct Options {
  const Instrument* instrument = nullptr;
  std::uint64_t seed = 1;
  std::filesystem::path out = ".";
  std::optional<std::array<std::string, 3>> refl;
  bool granule = true;  // --no-granule: the files of the single-pixel program only
  int day_granules = 0;  // --day N
  int day_rows = 64;     // --day-rows R
  std::filesystem::path gshhs = aod::demo::kGshhsDir;  // --gshhs DIR
  bool full_size = false;  // --full-size
};

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HelpRequested {};
struct VersionRequested {};

#ifndef AOD_VERSION
#define AOD_VERSION "unknown"
#endif

constexpr const char* kUsage =
    "usage: make_demo_data --instrument MODIS|VIIRS [--seed N] [--out DIR]\n"
    "                      [--refl R466 R644 R212] [--no-granule] [--day N [--day-rows R]]\n"
    "                      [--gshhs DIR] [--full-size]\n"
    "\n"
    "Writes a synthetic demo data set of one instrument into DIR: the four band\n"
    "tables, the aerosol-type map, the urban grid (MODIS), land_input.dat, a\n"
    "pixel that procedure 1 inverts, and granule.nc, a swath of pixels simulated\n"
    "from the tables with their true optical depths.  The same seed gives the\n"
    "same files.\n"
    "\n"
    "  --instrument MODIS|VIIRS  instrument of the tables (required)\n"
    "  --seed N                  seed of the model perturbations (default: 1)\n"
    "  --out DIR                 directory to write (default: .)\n"
    "  --refl R466 R644 R212     reflectances of the pixel instead of its simulated ones\n"
    "  --no-granule              no granule.nc\n"
    "  --day N                   also N granules of one day in DIR/day/, named by their time,\n"
    "                            and the sun photometer files of their sites in DIR/stations/\n"
    "  --day-rows R              rows of each of those granules (default: 64)\n"
    "  --gshhs DIR               the GSHHS shore polygons that put land and water in the\n"
    "                            granules (default: /usr/share/cartopy/data/shapefiles/gshhs)\n"
    "  --full-size               also the granule's L1B files at the products' real size\n"
    "                            (MODIS 2030 x 1354, VIIRS 3232 x 3200) in DIR/full_size/\n"
    "  -h, --help                this text\n"
    "  --version                 the program's version\n"
    "\n"
    "Exit status: 0 when every file was written, 1 when one could not be, 2 on a\n"
    "usage error.\n";

bool parse_real(const std::string& s) {
  if (s.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && std::isfinite(v);
}

Options parse_args(int argc, char** argv) {
  // CLI11 splits the command line; the values are checked here.
  CLI::App app{"make_demo_data"};
  app.set_help_flag();
  app.allow_extras();
  bool help = false;
  std::optional<std::string> instrument;
  std::optional<std::string> seed;
  std::optional<std::string> out;
  std::vector<std::string> refl;
  const auto last = CLI::MultiOptionPolicy::TakeLast;
  bool version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  app.add_option("--instrument", instrument)->multi_option_policy(last);
  app.add_option("--seed", seed)->multi_option_policy(last);
  app.add_option("--out", out)->multi_option_policy(last);
  app.add_option("--refl", refl)->expected(3);
  bool no_granule = false;
  app.add_flag("--no-granule", no_granule);
  bool full_size = false;
  app.add_flag("--full-size", full_size);
  std::optional<std::string> day;
  std::optional<std::string> day_rows;
  app.add_option("--day", day)->multi_option_policy(last);
  app.add_option("--day-rows", day_rows)->multi_option_policy(last);
  std::optional<std::string> gshhs;
  app.add_option("--gshhs", gshhs)->multi_option_policy(last);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ArgumentMismatch& e) {
    // "--seed: 1 required TEXT missing": an option without its value(s).
    const std::string what = e.what();
    throw UsageError(what.substr(0, what.find(':')) + " needs a value");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (help) throw HelpRequested();
  if (version) throw VersionRequested();
  if (!app.remaining().empty()) {
    throw UsageError("unknown argument '" + app.remaining().front() + "'");
  }

  Options o;
  o.granule = !no_granule;
  o.full_size = full_size;
  if (full_size && no_granule) throw UsageError("--full-size needs the granule (not --no-granule)");
  const auto count = [](const std::optional<std::string>& v, const char* what, int lo, int hi,
                        int& to) {
    if (!v) return;
    int n = 0;
    const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (v->empty() || ec != std::errc() || p != v->data() + v->size() || n < lo || n > hi) {
      throw UsageError(std::string("invalid ") + what + " '" + *v + "' (expected " +
                       std::to_string(lo) + " to " + std::to_string(hi) + ")");
    }
    to = n;
  };
  count(day, "--day", 1, 1000, o.day_granules);
  count(day_rows, "--day-rows", 1, 4096, o.day_rows);
  if (!instrument) throw UsageError("--instrument is required");
  if (*instrument == "MODIS") {
    o.instrument = &kModis;
  } else if (*instrument == "VIIRS") {
    o.instrument = &kViirs;
  } else {
    throw UsageError("unknown instrument '" + *instrument + "' (expected MODIS or VIIRS)");
  }
  if (seed) {
    const std::string& v = *seed;
    const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), o.seed);
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
      throw UsageError("invalid seed '" + v + "'");
    }
  }
  if (out) {
    if (out->empty()) throw UsageError("empty output directory");
    o.out = *out;
  }
  if (gshhs) {
    if (gshhs->empty()) throw UsageError("empty --gshhs directory");
    o.gshhs = *gshhs;
  }
  if (!refl.empty()) {
    std::array<std::string, 3> r;
    for (std::size_t i = 0; i < r.size(); ++i) {
      r[i] = refl[i];
      if (!parse_real(r[i])) throw UsageError("invalid reflectance '" + r[i] + "'");
    }
    o.refl = r;
  }
  return o;
}

std::string fixed5(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return buf;
}

void generate(const Options& o) {
  const Instrument& inst = *o.instrument;
  // The shore polygons first: without them no granule can be made, and
  // nothing is written.
  std::optional<aod::demo::Coastline> coast;
  if (o.granule || o.day_granules > 0) coast.emplace(o.gshhs);
  std::error_code ec;
  std::filesystem::create_directories(o.out, ec);
  if (ec || !std::filesystem::is_directory(o.out)) {
    throw IoError("cannot create directory " + o.out.string());
  }

  const std::array<Model, 5> models = perturbed_models(o.seed);
  for (const Band& b : inst.bands) {
    write_file(o.out / b.file, build_table(b, models, 5));
  }

  const std::array<SeasonMap, 4> maps = build_map(o.seed);
  write_file(o.out / "aerosol_land_map.v3", map_text(maps));

  const Pixel pixel;
  if (inst.urban_grid) {
    const std::vector<unsigned char> urban = build_urban(o.seed, pixel);
    write_file(o.out / "urban_global.dat", urban.data(), urban.size());
  }

  std::array<std::string, 3> refl;
  if (o.refl) {
    refl = *o.refl;
  } else {
    // The map digit d selects model d + 2; the region layout keeps the
    // pixel's cell non-zero for every seed.
    const int model = map_digit_at(maps, pixel) + 2;
    const auto r =
        consistent_reflectances(inst, models[static_cast<std::size_t>(model - 1)], pixel);
    refl = {fixed5(r[0]), fixed5(r[1]), fixed5(r[2])};
  }
  write_file(o.out / "land_input.dat", input_text(inst, pixel, refl));

  if (!coast) return;
  const aod::Instrument instrument = *aod::instrument_of_name(inst.flag);
  if (o.granule) {
    aod::demo::write_demo_granule(o.out, instrument, *coast);
    aod::demo::write_demo_l1b(o.out, instrument, *coast);
    if (o.full_size) {
      aod::demo::write_full_size_l1b(o.out, o.out / "full_size", instrument, *coast);
    }
  }
  if (o.day_granules > 0) {
    const auto day =
        aod::demo::write_demo_day(o.out, instrument, o.day_granules, o.day_rows, *coast);
    // stations/ even when the day sees no site: a validation finds it empty.
    std::filesystem::create_directories(o.out / "stations", ec);
    if (ec) throw IoError("cannot create directory " + (o.out / "stations").string());
    for (const auto& f : aod::demo::demo_station_files(o.out, instrument, day, o.seed)) {
      const std::filesystem::path path = o.out / f.name;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) throw IoError("cannot create directory " + path.parent_path().string());
      write_file(path, f.text);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  try {
    opts = parse_args(argc, argv);
  } catch (const HelpRequested&) {
    std::cout << kUsage;
    return 0;
  } catch (const VersionRequested&) {
    std::cout << "make_demo_data " << AOD_VERSION << '\n';
    return 0;
  } catch (const UsageError& e) {
    std::cerr << "make_demo_data: " << e.what() << " (try --help)\n";
    return 2;
  }
  try {
    generate(opts);
  } catch (const IoError& e) {
    std::cerr << "make_demo_data: " << e.what() << '\n';
    return 1;
  } catch (const aod::demo::CoastlineError& e) {
    std::cerr << "make_demo_data: " << e.what() << '\n';
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "make_demo_data: internal error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
