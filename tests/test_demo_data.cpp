// Tests of the demo data generator.  They run the built make_demo_data
// executable (its path comes in the environment variable MAKE_DEMO_DATA)
// into temporary directories and check the files it writes: the exact
// line layouts of the band tables and of the aerosol-type map, the physics
// of the table values, the binary frame of the urban grid, the pixel input
// and the repeatability for a given seed.

#include "e2e_harness.h"
#include "program_paths.h"
#include "temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kLinesPerTable = 5 * (2 + 7 * (3 + 11 * 18));  // 7045
constexpr std::int32_t kUrbanRecord = 3601 * 1801 * 4;       // 25941604

// ---------------------------------------------------------------------------
// Helpers.

using TempDir = e2e::TempDir;

std::string generator_path() { return e2e::program_from_env("MAKE_DEMO_DATA"); }

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs the generator with `args`; returns its exit status (-1 if it did not
// exit normally).
int run_generator(const std::vector<std::string>& args) {
  std::string cmd = shell_quote(generator_path());
  for (const std::string& a : args) {
    cmd += ' ';
    cmd += shell_quote(a);
  }
  cmd += " >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream f(p);
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// Numeric field in columns first..last (1-based, inclusive) of a
// fixed-column record; NaN when the field is missing, blank or not a
// number.
double field(const std::string& line, int first, int last) {
  if (static_cast<int>(line.size()) < last) return std::nan("");
  std::string s =
      line.substr(static_cast<std::size_t>(first - 1), static_cast<std::size_t>(last - first + 1));
  const std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return std::nan("");
  s = s.substr(b);
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return std::nan("");
  return v;
}

double rayleigh_od(double lambda) { return 0.0088 * std::pow(lambda, 0.2 * lambda - 4.15); }

// ---------------------------------------------------------------------------
// A band table parsed by its line layouts.

struct Table {
  std::vector<std::string> errors;  // layout faults, first few only
  double wavelength = 0.0;
  // Per model m (0..4) and node t (0..6):
  double opth[5][7]{};
  double qext[5][7]{};
  double ssa[5][7]{};
  double sbar[5][7][11]{};
  double fd[5][7][11]{};
  std::vector<double> t;     // [m][t][s][v]    15 values per (m,t,s)
  std::vector<double> path;  // [m][t][s][v][k] 16 values per (m,t,s,v)

  double& T(int m, int it, int s, int v) {
    return t[static_cast<std::size_t>(((m * 7 + it) * 11 + s) * 15 + v)];
  }
  double& I(int m, int it, int s, int v, int k) {
    return path[static_cast<std::size_t>((((m * 7 + it) * 11 + s) * 15 + v) * 16 + k)];
  }
};

constexpr std::array<double, 11> kSolarZenith{0, 6, 12, 24, 36, 48, 54, 60, 66, 72, 84};
constexpr std::array<double, 7> kTau55{0, 0.25, 0.5, 1, 2, 3, 5};

Table parse_table(const fs::path& p) {
  Table tb;
  tb.t.assign(5 * 7 * 11 * 15, 0.0);
  tb.path.assign(5 * 7 * 11 * 15 * 16, 0.0);
  const std::vector<std::string> lines = read_lines(p);
  auto fail = [&](std::size_t n, const std::string& what) {
    if (tb.errors.size() < 5) {
      tb.errors.push_back(p.filename().string() + " line " + std::to_string(n + 1) + ": " + what);
    }
  };
  if (lines.size() != static_cast<std::size_t>(kLinesPerTable)) {
    fail(lines.size(), "file has " + std::to_string(lines.size()) + " lines, expected " +
                           std::to_string(kLinesPerTable));
    return tb;
  }
  // Checks the width of line n and returns it.
  auto line = [&](std::size_t n, std::size_t width) -> const std::string& {
    if (lines[n].size() != width) {
      fail(n, "width " + std::to_string(lines[n].size()) + ", expected " + std::to_string(width));
    }
    return lines[n];
  };
  auto positive = [&](std::size_t n, double v, const char* what) {
    if (!(std::isfinite(v) && v > 0.0)) {
      fail(n, std::string(what) + " not positive: " + std::to_string(v));
    }
    return v;
  };

  std::size_t n = 0;
  for (int m = 0; m < 5; ++m) {
    // View zenith axis (5X,15F8.3): field k in columns 8k-2..8k+5.
    const std::string& the = line(n, 125);
    double prev = -1.0;
    for (int k = 1; k <= 15; ++k) {
      const double v = field(the, 8 * k - 2, 8 * k + 5);
      if (!(v > prev)) fail(n, "view zenith axis not ascending");
      prev = v;
    }
    if (field(the, 6, 13) != 0.0 || !(prev >= 72.0)) {
      fail(n, "view zenith axis does not span 0..72");
    }
    ++n;
    // Relative azimuth axis (5X,16F8.3): 0 to 180 in 12-degree steps.
    const std::string& phi = line(n, 133);
    for (int k = 1; k <= 16; ++k) {
      if (field(phi, 8 * k - 2, 8 * k + 5) != 12.0 * (k - 1)) {
        fail(n, "azimuth node " + std::to_string(k));
      }
    }
    ++n;
    for (int it = 0; it < 7; ++it) {
      ++n;  // descriptive line
      // Optical properties (6(5x,f9.4)): ssa, qext, bext, vext, mext,
      // masscoef in columns 14g-8..14g.
      const std::string& op = line(n, 84);
      for (int g = 1; g <= 6; ++g) {
        positive(n, field(op, 14 * g - 8, 14 * g), "optical property");
      }
      tb.ssa[m][it] = field(op, 6, 14);
      tb.qext[m][it] = field(op, 20, 28);
      ++n;
      // Wavelength (10x,F9.4,3(4x,f9.4)).
      const std::string& wl = line(n, 58);
      tb.wavelength = positive(n, field(wl, 11, 19), "wavelength");
      tb.opth[m][it] = field(wl, 24, 32);
      if (it == 0 ? tb.opth[m][it] != 0.0 : !(tb.opth[m][it] > 0.0)) {
        fail(n, "optical depth of node " + std::to_string(it + 1));
      }
      const double rod = positive(n, field(wl, 37, 45), "Rayleigh depth");
      if (std::fabs(rod - rayleigh_od(tb.wavelength)) > 0.6e-4) {
        fail(n, "Rayleigh optical depth off the standard law");
      }
      positive(n, field(wl, 50, 58), "gas optical depth");
      ++n;
      for (int s = 0; s < 11; ++s) {
        // Solar zenith (5x,f8.3,5x,f8.5,2(5x,e11.4)).
        const std::string& sz = line(n, 58);
        const double th0 = field(sz, 6, 13);
        if (th0 != kSolarZenith[static_cast<std::size_t>(s)]) {
          fail(n, "solar zenith node");
        }
        if (!(std::fabs(field(sz, 19, 26) - std::cos(th0 * std::numbers::pi / 180.0)) < 0.6e-5)) {
          fail(n, "mu0 is not cos(solar zenith)");
        }
        tb.sbar[m][it][s] = positive(n, field(sz, 32, 42), "sbar");
        tb.fd[m][it][s] = positive(n, field(sz, 48, 58), "fd");
        ++n;
        // Transmission (3X,15e11.5): field k in columns 11k-7..11k+3.
        const std::string& tr = line(n, 168);
        for (int v = 0; v < 15; ++v) {
          const int k = v + 1;
          tb.T(m, it, s, v) = positive(n, field(tr, 11 * k - 7, 11 * k + 3), "t");
        }
        ++n;
        ++n;  // descriptive line
        // Path reflectance (16e11.5): field k in columns 11k-10..11k.
        for (int v = 0; v < 15; ++v, ++n) {
          const std::string& pr = line(n, 176);
          for (int k = 1; k <= 16; ++k) {
            const double x = positive(n, field(pr, 11 * k - 10, 11 * k), "path");
            if (!(x < 1.0)) fail(n, "path reflectance not below 1");
            tb.I(m, it, s, v, k - 1) = x;
          }
        }
      }
    }
  }
  return tb;
}

struct InstrumentCase {
  const char* flag;
  std::array<const char*, 4> files;
  std::array<double, 4> wavelengths;
  bool urban;
};

const InstrumentCase kModis{"MODIS",
                            {"lookup_land_w0466.v4", "lookup_land_w0554.v4", "lookup_land_w0645.v4",
                             "lookup_land_w2113.v4"},
                            {0.466, 0.554, 0.645, 2.113},
                            true};
const InstrumentCase kViirs{"VIIRS",
                            {"lookup_land_w0488.npp3", "lookup_land_w0554.v4",
                             "lookup_land_w0670.npp3", "lookup_land_w2257.npp3"},
                            {0.488, 0.554, 0.670, 2.257},
                            false};

// Names the instrument in test output instead of the pointer value.
[[maybe_unused]] void PrintTo(const InstrumentCase* c, std::ostream* os) { *os << c->flag; }

// The data set of each instrument as the generator writes it by default
// (seed 1, with the demo granule), shared by the tests (e2e_harness.h).
struct Generated {
  fs::path dir;
  int status = -1;
};

const Generated& generated(const InstrumentCase& c) {
  static Generated modis;
  static Generated viirs;
  Generated& g = (&c == &kModis) ? modis : viirs;
  if (g.status == -1) {
    g.dir = e2e::shared_demo_data_with_granule(c.flag);
    g.status = 0;
  }
  return g;
}

class DemoData : public ::testing::TestWithParam<const InstrumentCase*> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(generator_path().empty())
        << "MAKE_DEMO_DATA must name the make_demo_data executable";
    ASSERT_EQ(generated(*GetParam()).status, 0);
  }
  const fs::path& dir() const { return generated(*GetParam()).dir; }
};

// ---------------------------------------------------------------------------
// Band tables: layouts, ranges, monotonic behaviour in optical depth and
// spectral consistency between the four files.

TEST_P(DemoData, BandTablesFollowTheLayoutsAndBehavePhysically) {
  const InstrumentCase& c = *GetParam();
  std::array<Table, 4> tables;
  for (std::size_t b = 0; b < 4; ++b) {
    tables[b] = parse_table(dir() / c.files[b]);
    Table& tb = tables[b];
    ASSERT_TRUE(tb.errors.empty()) << tb.errors.front();
    EXPECT_DOUBLE_EQ(tb.wavelength, c.wavelengths[b]) << c.files[b];

    for (int m = 0; m < 5; ++m) {
      for (int it = 0; it < 7; ++it) {
        EXPECT_GE(tb.ssa[m][it], 0.85);
        EXPECT_LE(tb.ssa[m][it], 0.97);
      }
      // More aerosol: brighter path, dimmer transmissions, more
      // backscatter, at every node of the geometry.
      for (int it = 0; it + 1 < 7; ++it) {
        for (int s = 0; s < 11; ++s) {
          ASSERT_GT(tb.sbar[m][it + 1][s], tb.sbar[m][it][s]);
          ASSERT_LT(tb.fd[m][it + 1][s], tb.fd[m][it][s]);
          for (int v = 0; v < 15; ++v) {
            ASSERT_LT(tb.T(m, it + 1, s, v), tb.T(m, it, s, v));
            for (int k = 0; k < 16; ++k) {
              ASSERT_GT(tb.I(m, it + 1, s, v, k), tb.I(m, it, s, v, k))
                  << c.files[b] << " model " << m + 1 << " node " << it + 1 << " solar " << s + 1
                  << " view " << v + 1 << " azimuth " << k + 1;
            }
          }
        }
      }
      // The clear-sky node holds the same molecular atmosphere for all
      // models.
      EXPECT_DOUBLE_EQ(tb.I(m, 0, 4, 3, 5), tb.I(0, 0, 4, 3, 5));
    }
  }

  for (int m = 0; m < 5; ++m) {
    for (int it = 1; it < 7; ++it) {
      // The 0.55 um table carries the optical depth nodes themselves.
      EXPECT_NEAR(tables[1].opth[m][it], kTau55[static_cast<std::size_t>(it)], 1e-4);
      for (std::size_t b = 0; b < 4; ++b) {
        // Optical depth scales between bands as the extinction
        // efficiency does, so band-normalised extinction and the per-band
        // optical depths agree.
        const double by_tau = tables[b].opth[m][it] / tables[1].opth[m][it];
        const double by_qext = tables[b].qext[m][it] / tables[1].qext[m][it];
        EXPECT_NEAR(by_tau, by_qext, 0.02 * by_qext)
            << c.files[b] << " model " << m + 1 << " node " << it + 1;
      }
    }
    // Angstrom exponent between the 0.47 and 0.65 um bands: continental
    // about 1, fine models steeper, dust nearly flat.
    const double alpha = std::log(tables[0].opth[m][6] / tables[2].opth[m][6]) /
                         std::log(c.wavelengths[2] / c.wavelengths[0]);
    const double lo = m == 0 ? 0.8 : (m == 4 ? 0.1 : 1.3);
    const double hi = m == 0 ? 1.2 : (m == 4 ? 0.5 : 2.1);
    EXPECT_GE(alpha, lo) << "model " << m + 1;
    EXPECT_LE(alpha, hi) << "model " << m + 1;
  }
}

// ---------------------------------------------------------------------------
// Aerosol-type map and pixel input.

int nint(double x) { return static_cast<int>(x < 0.0 ? std::ceil(x - 0.5) : std::floor(x + 0.5)); }

TEST_P(DemoData, MapRowsAndPixelInputAreUsable) {
  const InstrumentCase& c = *GetParam();
  const std::vector<std::string> map = read_lines(dir() / "aerosol_land_map.v3");
  ASSERT_EQ(map.size(), 724u);
  // digits[season][row][col]
  std::vector<std::string> seasons(4);
  for (std::size_t s = 0; s < 4; ++s) {
    std::set<char> seen;
    for (std::size_t j = 1; j <= 180; ++j) {
      const std::string& row = map[s * 181 + j];
      ASSERT_EQ(row.size(), 719u) << "season " << s + 1 << " row " << j;
      for (std::size_t pos = 0; pos < row.size(); ++pos) {
        if (pos % 2 == 0) {
          ASSERT_TRUE(row[pos] >= '0' && row[pos] <= '3')
              << "season " << s + 1 << " row " << j << " column " << pos + 1;
          seen.insert(row[pos]);
          seasons[s] += row[pos];
        } else {
          ASSERT_EQ(row[pos], ' ');
        }
      }
    }
    EXPECT_EQ(seen.size(), 4u) << "season " << s + 1 << " lacks a type";
  }
  for (std::size_t s = 1; s < 4; ++s) {
    EXPECT_NE(seasons[s], seasons[s - 1]) << "season " << s + 1;
  }

  const std::vector<std::string> in = read_lines(dir() / "land_input.dat");
  ASSERT_EQ(in.size(), 10u);
  std::istringstream refl(in[1]), geom(in[3]), pos(in[5]), month(in[7]);
  double r466 = -1, r644 = -1, r212 = -1;
  double th0 = -1, ph0 = 0, thv = -1, phv = 0, lon = 0, lat = 0, h = -1;
  int mon = 0;
  ASSERT_TRUE(refl >> r466 >> r644 >> r212);
  ASSERT_TRUE(geom >> th0 >> ph0 >> thv >> phv);
  ASSERT_TRUE(pos >> lon >> lat >> h);
  ASSERT_TRUE(month >> mon);
  EXPECT_EQ(in[9], c.flag);
  // A pixel for procedure 1 inside the geometry window.
  EXPECT_GE(r212, 0.01);
  EXPECT_LE(r212, 0.25);
  EXPECT_GT(r466, 0.0);
  EXPECT_LT(r466, 1.0);
  EXPECT_GT(r644, 0.0);
  EXPECT_LT(r644, 1.0);
  EXPECT_GE(th0, 0.0);
  EXPECT_LE(th0, 84.0);
  EXPECT_GE(thv, 0.0);
  EXPECT_LE(thv, 72.0);
  ASSERT_GE(mon, 1);
  ASSERT_LE(mon, 12);
  // Its map cell, placed as the retrieval places it, holds a non-zero
  // type in the pixel's season.
  const int col = nint(lon + 0.5) + 181;
  const int row = 91 - nint(lat + 0.5);
  ASSERT_TRUE(col >= 1 && col <= 360 && row >= 1 && row <= 180);
  const std::size_t season = static_cast<std::size_t>((mon == 12 ? 0 : mon) / 3);
  EXPECT_NE(seasons[season][static_cast<std::size_t>((row - 1) * 360 + (col - 1))], '0');
}

// ---------------------------------------------------------------------------
// Urban grid: one length-framed record of 3601 x 1801 little-endian reals.

std::uint32_t le32(const std::string& b, std::size_t off) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[off])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}

TEST_P(DemoData, UrbanGridIsOneFramedRecordOfPercentages) {
  const InstrumentCase& c = *GetParam();
  const fs::path p = dir() / "urban_global.dat";
  if (!c.urban) {
    EXPECT_FALSE(fs::exists(p));
    return;
  }
  const std::string b = read_bytes(p);
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kUrbanRecord) + 8);
  EXPECT_EQ(le32(b, 0), static_cast<std::uint32_t>(kUrbanRecord));
  EXPECT_EQ(le32(b, b.size() - 4), static_cast<std::uint32_t>(kUrbanRecord));
  std::size_t nonzero = 0;
  float peak = 0.0f;
  for (std::size_t n = 0; n < 3601u * 1801u; ++n) {
    const std::uint32_t bits = le32(b, 4 + 4 * n);
    float v = 0.0f;
    std::memcpy(&v, &bits, sizeof v);
    ASSERT_TRUE(std::isfinite(v) && v >= 0.0f && v <= 100.0f) << n;
    if (v > 0.0f) ++nonzero;
    if (v > peak) peak = v;
  }
  EXPECT_GT(peak, 50.0f);
  EXPECT_GT(nonzero, 1000u);
  EXPECT_LT(nonzero, 3601u * 1801u / 100u);  // mostly empty
}

INSTANTIATE_TEST_SUITE_P(Instruments, DemoData, ::testing::Values(&kModis, &kViirs),
                         [](const auto& param_info) {
                           return std::string(param_info.param->flag);
                         });

// ---------------------------------------------------------------------------
// Repeatability and options.

std::vector<std::string> modis_files() {
  std::vector<std::string> f(kModis.files.begin(), kModis.files.end());
  f.insert(f.end(), {"aerosol_land_map.v3", "urban_global.dat", "land_input.dat"});
  return f;
}

TEST(DemoDataSeed, SameSeedSameBytesOtherSeedOtherData) {
  ASSERT_FALSE(generator_path().empty());
  ASSERT_EQ(generated(kModis).status, 0);
  const fs::path& first = generated(kModis).dir;
  TempDir again, other;
  // Without the demo granule, which none of the files compared depends on.
  ASSERT_EQ(run_generator({"--instrument", "MODIS", "--seed", "1", "--out", again.path().string(),
                           "--no-granule"}),
            0);
  ASSERT_EQ(run_generator({"--instrument", "MODIS", "--seed", "2", "--out", other.path().string(),
                           "--no-granule"}),
            0);
  for (const std::string& f : modis_files()) {
    EXPECT_TRUE(read_bytes(first / f) == read_bytes(again.path() / f)) << f;
  }
  for (const char* f : {"lookup_land_w0466.v4", "aerosol_land_map.v3", "urban_global.dat"}) {
    EXPECT_FALSE(read_bytes(first / f) == read_bytes(other.path() / f)) << f;
  }
}

TEST(DemoDataOptions, ReflectanceOverrideReplacesOnlyTheReflectanceLine) {
  ASSERT_FALSE(generator_path().empty());
  ASSERT_EQ(generated(kViirs).status, 0);
  TempDir d;
  ASSERT_EQ(run_generator({"--instrument", "VIIRS", "--out", d.path().string(), "--refl", "0.2",
                           "0.15", "0.1", "--no-granule"}),
            0);
  const auto base = read_lines(generated(kViirs).dir / "land_input.dat");
  const auto over = read_lines(d.path() / "land_input.dat");
  ASSERT_EQ(over.size(), 10u);
  ASSERT_EQ(base.size(), 10u);
  std::istringstream r(over[1]);
  double a = 0, b = 0, c = 0;
  ASSERT_TRUE(r >> a >> b >> c);
  EXPECT_EQ(a, 0.2);
  EXPECT_EQ(b, 0.15);
  EXPECT_EQ(c, 0.1);
  for (std::size_t n = 0; n < 10; ++n) {
    if (n != 1) {
      EXPECT_EQ(over[n], base[n]) << "line " << n + 1;
    }
  }
}

TEST(DemoDataOptions, UsageAndIoErrorsGiveTheirExitStatus) {
  ASSERT_FALSE(generator_path().empty());
  TempDir d;
  const fs::path not_a_dir = d.path() / "plain_file";
  std::ofstream(not_a_dir) << "x";
  const std::string out = (d.path() / "unused").string();
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, 2},
      {{"--out", out}, 2},
      {{"--instrument"}, 2},
      {{"--instrument", "modis", "--out", out}, 2},
      {{"--instrument", "MODIS", "--seed", "x1", "--out", out}, 2},
      {{"--instrument", "MODIS", "--seed", "-3", "--out", out}, 2},
      {{"--instrument", "MODIS", "--refl", "0.1", "0.2"}, 2},
      {{"--instrument", "MODIS", "--refl", "0.1", "a", "0.2", "--out", out}, 2},
      {{"--instrument", "MODIS", "--frobnicate", "--out", out}, 2},
      {{"--instrument", "MODIS", "--full-size", "--no-granule", "--out", out}, 2},
      {{"--instrument", "VIIRS", "--out", not_a_dir.string()}, 1},
      {{"--instrument", "VIIRS", "--gshhs", "", "--out", out}, 2},
      // No shore polygons there: no granule can be made, and nothing is written.
      {{"--instrument", "VIIRS", "--gshhs", (d.path() / "none").string(), "--out", out}, 1},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) {
      shown += ' ';
      shown += a;
    }
    EXPECT_EQ(run_generator(c.args), c.status) << "args:" << shown;
  }
  EXPECT_FALSE(fs::exists(out)) << "a rejected command line wrote files";
}

}  // namespace
