// End-to-end runs of retrieve_land_aod: the real program in a private
// directory on generated demo data, with stdout, stderr, the result CSV and
// the exit status compared exactly.
//
// Expected console lines are written out here from the layout rules (a
// leading blank, text items run together, an integer right-aligned in 11
// characters after one blank, a real as 16 characters after one blank), not
// taken from a run of the program.  Retrieved numbers are checked for their
// layout and their mutual consistency (the row against the AOD lines); the
// closed-loop tests check the numbers themselves.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "output_layout.h"

namespace {

using e2e::LandInput;
using e2e::RunResult;
using e2e::Sandbox;

struct Inst {
  std::string flag;
  std::array<std::string, 4> tables;  // band order
  bool urban;                         // reads the urban grid and prints Urban_per
};

const Inst kModis{"MODIS",
                  {"lookup_land_w0466.v4", "lookup_land_w0554.v4", "lookup_land_w0645.v4",
                   "lookup_land_w2113.v4"},
                  true};
const Inst kViirs{"VIIRS",
                  {"lookup_land_w0488.npp3", "lookup_land_w0554.v4", "lookup_land_w0670.npp3",
                   "lookup_land_w2257.npp3"},
                  false};

const Inst& inst_of(const std::string& flag) { return flag == "MODIS" ? kModis : kViirs; }

const std::string kHeaderOnly = e2e::kCsvHeader + "\n";
const std::string kUrbanZero = " Urban_per   0.00000000    \n";

std::string flag_line(const std::string& flag) { return " Sat_flag" + flag + "\n"; }

// Flag, reading and season lines.
std::string head(const Inst& in, const std::string& season = "JJA") {
  return flag_line(in.flag) + e2e::reading_line(in.flag) + " MMM " + season + "\n";
}

// " IPROCE " then the integer right-aligned in 11 after one blank.
std::string path_line(int iproce) {
  return " IPROCE " + std::string(1 + 10, ' ') + std::to_string(iproce) + "\n";
}

// Everything up to and including the path line, with a zero urban share.
std::string up_to_path(const Inst& in, int iproce) {
  return head(in) + (in.urban ? kUrbanZero : std::string()) + path_line(iproce);
}

// Round half away from zero, in single precision, as the map cell rule does.
int nint(float x) { return static_cast<int>(std::round(x)); }

struct Cell {
  int col, row;
};
Cell map_cell(float lon, float lat) { return {nint(lon + 0.5f) + 181, 91 - nint(lat + 0.5f)}; }

// The map file: four blocks of a label line and 180 row lines; column k of
// a row line is character 2k - 1.  Season 1..4 = DJF, MAM, JJA, SON.
std::size_t map_index(int season, Cell c, const std::vector<std::string>& lines, std::size_t* pos) {
  const auto line = static_cast<std::size_t>((season - 1) * 181 + c.row);
  *pos = static_cast<std::size_t>(2 * c.col - 2);
  if (line >= lines.size() || *pos >= lines[line].size()) {
    throw std::runtime_error("map cell outside the demo map file");
  }
  return line;
}

int map_digit(const Sandbox& box, int season, Cell c) {
  const std::vector<std::string> lines = e2e::split_lines(box.read("aerosol_land_map.v3"));
  std::size_t pos = 0;
  const std::size_t line = map_index(season, c, lines, &pos);
  return lines[line][pos] - '0';
}

void set_map_digit(const Sandbox& box, int season, Cell c, char digit) {
  std::vector<std::string> lines = e2e::split_lines(box.read("aerosol_land_map.v3"));
  std::size_t pos = 0;
  const std::size_t line = map_index(season, c, lines, &pos);
  lines[line][pos] = digit;
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  box.write("aerosol_land_map.v3", text);
}

// Line geometry of a band table: five model blocks of 2 + 7 x (3 + 11 x 18)
// lines; within a block the view zenith axis line comes first, and the
// solar zenith line of (itau, ithet0) sits at 2 + 201 (itau-1) + 3 + 18
// (ithet0-1).
constexpr std::size_t kModelBlockLines = 2 + 7 * (3 + 11 * 18);

std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// Stdout split into lines, the last one required to end in '\n'.
std::vector<std::string> stdout_lines(const RunResult& r) {
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
  return e2e::split_lines(r.out);
}

// ---------------------------------------------------------------------------
// Outcome checks.

// The run stopped on a file or read error: exit 1, the given stdout, the
// CSV with its header only, one stderr line naming `file`.
void expect_stop(const RunResult& r, const Sandbox& box, const std::string& out,
                 const std::string& file) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(box.csv(), kHeaderOnly);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message line expected: " << r.err;
  EXPECT_NE(r.err.find(file), std::string::npos)
      << "message does not name " << file << ": " << r.err;
}

// The run ended normally without a row and without a message.
void expect_quiet_end(const RunResult& r, const Sandbox& box, const std::string& out) {
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(box.csv(), kHeaderOnly);
}

// The pixel fell outside the geometry window or the 2.1 um gate: the lines
// printed so far, no row, exit 0, and one sentence on stderr that names the
// value and the limit it missed.
void expect_explained_end(const RunResult& r, const Sandbox& box, const std::string& out,
                          const std::string& says) {
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(box.csv(), kHeaderOnly);
  EXPECT_EQ(r.err.rfind("retrieve_land_aod: pixel not inverted: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message line expected: " << r.err;
  EXPECT_NE(r.err.find(says), std::string::npos) << "expected [" << says << "] in " << r.err;
}

// The pixel was admitted but not inverted: the lines printed so far, no row,
// exactly one message line, exit 0.
void expect_not_inverted(const RunResult& r, const Sandbox& box, const std::string& out) {
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, out);
  EXPECT_EQ(box.csv(), kHeaderOnly);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one message line expected: " << r.err;
}

struct Inverted {
  std::array<std::string, 6> row;              // the six fields, as written
  std::array<float, 4> aod{}, aodf{}, aodc{};  // procedure 1 only
};

// The pixel was inverted on path `iproce` with model `model`: `prefix` then,
// for procedure 1, the three AOD lines; the CSV header and one row; the row
// consistent with the AOD lines.
std::optional<Inverted> expect_inverted(const RunResult& r, const Sandbox& box,
                                        const std::string& prefix, int iproce, int model) {
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  if (r.out.compare(0, prefix.size(), prefix) != 0) {
    ADD_FAILURE() << "stdout does not start with\n" << prefix << "but is\n" << r.out;
    return std::nullopt;
  }
  const std::vector<std::string> rest = e2e::split_lines(r.out.substr(prefix.size()));
  EXPECT_TRUE(r.out.back() == '\n');
  Inverted inv;
  if (iproce == 1) {
    if (rest.size() != 3) {
      ADD_FAILURE() << "three AOD lines expected after the path line:\n" << r.out;
      return std::nullopt;
    }
    const auto aod = layout::four_reals_line(rest[0], "AOD ");
    const auto aodf = layout::four_reals_line(rest[1], "AODF ");
    const auto aodc = layout::four_reals_line(rest[2], "AODC ");
    EXPECT_TRUE(aod) << "[" << rest[0] << "]";
    EXPECT_TRUE(aodf) << "[" << rest[1] << "]";
    EXPECT_TRUE(aodc) << "[" << rest[2] << "]";
    if (!aod || !aodf || !aodc) return std::nullopt;
    inv.aod = *aod;
    inv.aodf = *aodf;
    inv.aodc = *aodc;
  } else {
    EXPECT_TRUE(rest.empty()) << "procedure 2 prints nothing after the path line:\n" << r.out;
  }

  const std::vector<std::string> csv = e2e::split_lines(box.csv());
  if (csv.size() != 2 || csv[0] != e2e::kCsvHeader || box.csv().back() != '\n') {
    ADD_FAILURE() << "CSV of a header and one row expected:\n" << box.csv();
    return std::nullopt;
  }
  const auto fields = layout::row_fields(csv[1]);
  if (!fields) {
    ADD_FAILURE() << "row layout broken: [" << csv[1] << "]";
    return std::nullopt;
  }
  inv.row = *fields;
  EXPECT_EQ(inv.row[0], layout::fixed_int(model, 3));

  if (iproce == 1) {
    // The printed reals are exact single-precision values, so the row's
    // fields can be rebuilt from them.
    for (std::size_t b = 0; b < 4; ++b) {
      EXPECT_EQ(inv.aod[b], inv.aodc[b] + inv.aodf[b]) << "band " << b + 1;
    }
    EXPECT_EQ(inv.row[1], layout::fixed_real(inv.aod[1], 7, 4));
    EXPECT_EQ(inv.row[3], layout::fixed_real(inv.aodf[1], 7, 4));
    // The weight is one of the trials 0, 0.1, ..., 1 after clamping, and the
    // fine part of the 0.55 um depth is that share of the total.
    const float eta = std::strtof(inv.row[2].c_str(), nullptr);
    const float tenths = eta * 10.0f;
    EXPECT_TRUE(eta >= 0.0f && eta <= 1.0f && std::fabs(tenths - std::round(tenths)) < 1e-4f)
        << inv.row[2];
    EXPECT_NEAR(inv.aodf[1], eta * inv.aod[1], 1e-5f * std::fabs(inv.aod[1]) + 1e-6f);
    if (inv.aod[2] > 0.0f) {
      const float ang = std::log(inv.aod[0] / inv.aod[2]) / layout::kAngstromDivisor;
      EXPECT_EQ(inv.row[4], std::isfinite(ang) ? layout::fixed_real(ang, 7, 4) : "*******");
    } else {
      EXPECT_EQ(inv.row[4], "*******");
    }
  } else {
    EXPECT_EQ(inv.row[2], "*******") << "ETA of procedure 2";
    EXPECT_EQ(inv.row[3], "*******") << "AODFine of procedure 2";
  }
  return inv;
}

// A sandbox holding the demo data of one instrument.
struct Demo {
  explicit Demo(const Inst& i) : inst(i) {
    box.stage_demo_data(inst.flag);
    input = box.land_input();
  }
  RunResult run() {
    box.write_land_input(input);
    return box.run_retrieval();
  }
  int demo_model() const {
    const float lon = std::strtof(input.lon.c_str(), nullptr);
    const float lat = std::strtof(input.lat.c_str(), nullptr);
    return map_digit(box, 3, map_cell(lon, lat)) + 2;
  }

  const Inst& inst;
  Sandbox box;
  LandInput input;
};

class EndToEnd : public ::testing::TestWithParam<std::string> {
 protected:
  const Inst& inst() const { return inst_of(GetParam()); }
};

// ---------------------------------------------------------------------------
// The demo pixel as generated: procedure 1 with the map's model.

TEST_P(EndToEnd, DemoPixelIsInvertedByProcedureOne) {
  Demo d(inst());
  const RunResult r = d.run();
  const auto inv = expect_inverted(r, d.box, up_to_path(inst(), 1), 1, d.demo_model());
  ASSERT_TRUE(inv);
  // The generator writes the reflectances of its model at a 0.55 um depth of
  // 0.5, computed directly at the pixel geometry; the tables are read at
  // interpolated angles and the reflectances rounded to five decimals.
  EXPECT_NEAR(inv->aod[1], 0.5f, 0.1f);
  EXPECT_EQ(d.demo_model(), 3) << "the demo pixel lies in the smoke region of JJA";
}

// The header the program writes, built here from its rule rather than
// from the harness's constant: one blank, then the six column names joined
// by commas without a final one, 44 characters.  A pixel outside the
// window leaves it as the whole CSV.
TEST_P(EndToEnd, CsvHeaderIsTheSixNamesAfterOneBlank) {
  Demo d(inst());
  d.input.solar_zenith = "86.0";
  const RunResult r = d.run();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::string want = " ";
  for (const char* name : {"AER_TYPE", "AOD553", "ETA", "AODFine", "Angstrom", "FitErr"}) {
    want += want.size() > 1 ? "," : "";
    want += name;
  }
  EXPECT_EQ(want.size(), 44u);
  EXPECT_EQ(d.box.csv(), want + "\n");
}

TEST_P(EndToEnd, RerunReplacesTheCsv) {
  Demo d(inst());
  d.box.write(e2e::kCsvName, "old contents\nmore\nand more\n");
  const RunResult r = d.run();
  ASSERT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 1), 1, d.demo_model()));
}

// ---------------------------------------------------------------------------
// Geometry window and 2.1 um gate.

enum Expect { kWindow = -1, kPath0 = 0, kPath1 = 1, kPath2 = 2 };

struct GateCase {
  const char* name;
  const char *sz, *saz, *vz, *vaz;
  const char* refw212;
  Expect expect;
  const char* says;  // window and path 0: what the stderr sentence names
};

const GateCase kGateCases[] = {
    {"SolarZenith85", "85.0", "150.0", "20.0", "30.0", "0.12000", kWindow,
     "the solar zenith 85 is outside 0 to 84 degrees"},
    {"SolarZenithMinus1", "-1.0", "150.0", "20.0", "30.0", "0.12000", kWindow,
     "the solar zenith -1 is outside 0 to 84 degrees"},
    {"ViewZenith73", "35.0", "150.0", "73.0", "30.0", "0.12000", kWindow,
     "the view zenith 73 is outside 0 to 72 degrees"},
    {"SolarAzimuthNaN", "35.0", "NaN", "20.0", "30.0", "0.12000", kWindow,
     "the relative azimuth is NaN (solar azimuth NaN, view azimuth 30), not within 0 to 180"},
    {"ZenithsAtTheirLimits", "84.0", "150.0", "72.0", "30.0", "0.12000", kPath1, ""},
    {"ZenithsZero", "0.0", "150.0", "0.0", "30.0", "0.12000", kPath1, ""},
    {"Refl212AtLowerLimit", "35.0", "150.0", "20.0", "30.0", "0.01", kPath1, ""},
    {"Refl212AtUpperLimit", "35.0", "150.0", "20.0", "30.0", "0.25", kPath1, ""},
    {"Refl212BelowLowerLimit", "35.0", "150.0", "20.0", "30.0", "0.009", kPath0,
     "the 2.1 um reflectance 0.009 is below 0.01, the lower limit of procedure 1"},
    {"Refl212Negative", "35.0", "150.0", "20.0", "30.0", "-0.05", kPath0,
     "the 2.1 um reflectance -0.05 is below 0.01"},
    {"Refl212ZeroValue", "35.0", "150.0", "20.0", "30.0", "0", kPath0,
     "the 2.1 um reflectance 0 is below 0.01"},
    {"Refl212NaN", "35.0", "150.0", "20.0", "30.0", "NaN", kPath0,
     "the 2.1 um reflectance NaN is not a number"},
    {"AboveLimitAtNadir", "0.0", "150.0", "0.0", "30.0", "0.26", kPath0,
     "the 2.1 um reflectance 0.26 is above 0.25, the limit of procedure 2 (0.25 times the air-mass "
     "factor 1 of this geometry)"},
    {"Oblique60And040", "60.0", "150.0", "60.0", "30.0", "0.40", kPath2, ""},
    {"Oblique60And043", "60.0", "150.0", "60.0", "30.0", "0.43", kPath0,
     "the 2.1 um reflectance 0.43 is above 0.4267767, the limit of procedure 2 (0.25 times the "
     "air-mass factor 1.7071068 of this geometry)"},
    {"Oblique60JustAbove025", "60.0", "150.0", "60.0", "30.0", "0.2501", kPath2, ""},
};

class Gate : public ::testing::TestWithParam<std::tuple<std::string, GateCase>> {};

TEST_P(Gate, OutcomeFollowsWindowAndGate) {
  const Inst& in = inst_of(std::get<0>(GetParam()));
  const GateCase& c = std::get<1>(GetParam());
  Demo d(in);
  d.input.solar_zenith = c.sz;
  d.input.solar_azimuth = c.saz;
  d.input.view_zenith = c.vz;
  d.input.view_azimuth = c.vaz;
  d.input.refw212 = c.refw212;
  const RunResult r = d.run();
  switch (c.expect) {
    case kWindow:
      expect_explained_end(r, d.box, head(in), c.says);
      break;
    case kPath0:
      expect_explained_end(r, d.box, up_to_path(in, 0), c.says);
      break;
    case kPath1:
      EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(in, 1), 1, d.demo_model()));
      break;
    case kPath2:
      EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(in, 2), 2, 1));
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, Gate,
                         ::testing::Combine(::testing::Values("MODIS", "VIIRS"),
                                            ::testing::ValuesIn(kGateCases)),
                         [](const auto& tp) {
                           return std::get<0>(tp.param) + "_" + std::get<1>(tp.param).name;
                         });

// Relative azimuth: a pair of azimuths that needs folding must give exactly
// the run of a pair that gives the same relative azimuth directly, and
// different relative azimuths must give different runs.
TEST_P(EndToEnd, RelativeAzimuthIsFoldedIntoZeroTo180) {
  struct Pair {
    const char *folded_saz, *folded_vaz;  // needs the fold
    const char *direct_saz, *direct_vaz;  // |saz - vaz - 180| already in 0..180
  };
  const Pair pairs[] = {
      {"10.0", "400.0", "330.0", "0.0"},   // 570 -> remainder 210 -> 150
      {"100.0", "280.0", "180.0", "0.0"},  // 360, not reduced -> 0
      {"0.0", "60.0", "300.0", "0.0"},     // 240 -> 120
      {"0.0", "0.0", "360.0", "0.0"},      // 180 both ways
  };
  std::vector<std::string> outputs;
  for (const Pair& p : pairs) {
    std::array<std::string, 2> runs;
    for (int k = 0; k < 2; ++k) {
      Demo d(inst());
      d.input.solar_azimuth = k == 0 ? p.folded_saz : p.direct_saz;
      d.input.view_azimuth = k == 0 ? p.folded_vaz : p.direct_vaz;
      const RunResult r = d.run();
      EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 1), 1, d.demo_model()))
          << p.folded_saz << " " << p.folded_vaz;
      runs[static_cast<std::size_t>(k)] = r.out + d.box.csv();
    }
    EXPECT_EQ(runs[0], runs[1]) << p.folded_saz << " " << p.folded_vaz << " vs " << p.direct_saz
                                << " " << p.direct_vaz;
    outputs.push_back(runs[0]);
  }
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (std::size_t j = i + 1; j < outputs.size(); ++j) {
      EXPECT_NE(outputs[i], outputs[j]) << "relative azimuth does not reach the result";
    }
  }
}

// ---------------------------------------------------------------------------
// Instrument flag.

TEST_P(EndToEnd, QuotedFlagIsTheSameFlag) {
  Demo plain(inst());
  const RunResult a = plain.run();
  Demo quoted(inst());
  quoted.input.flag = "'" + inst().flag + "'";
  const RunResult b = quoted.run();
  EXPECT_EQ(b.exit_status, 0);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(plain.box.csv(), quoted.box.csv());
}

struct FlagCase {
  const char* name;
  const char* written;  // line 10 of the input
  const char* printed;  // what follows Sat_flag
};

const FlagCase kBadFlags[] = {
    {"LowerCase", "modis", "modis"},
    {"LowerCaseViirs", "viirs", "viirs"},
    {"Unknown", "AVHRR", "AVHRR"},
    {"LongerWordKeepsTenCharacters", "MODISPLUSEXTRA", "MODISPLUSE"},
};

class BadFlag : public ::testing::TestWithParam<FlagCase> {};

TEST_P(BadFlag, StopsAfterTheFlagLine) {
  Demo d(kModis);
  d.input.flag = GetParam().written;
  const RunResult r = d.run();
  expect_stop(r, d.box, flag_line(GetParam().printed), "land_input.dat");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, BadFlag, ::testing::ValuesIn(kBadFlags),
                         [](const auto& tp) { return std::string(tp.param.name); });

// ---------------------------------------------------------------------------
// Missing files.

TEST_P(EndToEnd, MissingInputFileStopsBeforeAnyLine) {
  Demo d(inst());
  d.box.remove("land_input.dat");
  const RunResult r = d.box.run_retrieval();
  expect_stop(r, d.box, "", "land_input.dat");
}

TEST_P(EndToEnd, MissingBandTableStopsAfterTheReadingLine) {
  for (const std::string& table : inst().tables) {
    SCOPED_TRACE(table);
    Demo d(inst());
    d.box.remove(table);
    const RunResult r = d.run();
    expect_stop(r, d.box, flag_line(inst().flag) + e2e::reading_line(inst().flag), table);
  }
}

TEST_P(EndToEnd, MissingMapStopsAfterTheReadingLine) {
  Demo d(inst());
  d.box.remove("aerosol_land_map.v3");
  const RunResult r = d.run();
  expect_stop(r, d.box, flag_line(inst().flag) + e2e::reading_line(inst().flag),
              "aerosol_land_map.v3");
}

// With a flag that names no instrument no band table is opened, but the map
// is: a missing map is then what stops the run.
TEST(EndToEndFlag, UnknownFlagStillOpensTheMap) {
  Demo d(kModis);
  d.input.flag = "AVHRR";
  d.box.remove("aerosol_land_map.v3");
  const RunResult r = d.run();
  expect_stop(r, d.box, flag_line("AVHRR"), "aerosol_land_map.v3");
}

TEST_P(EndToEnd, CsvThatCannotBeCreatedStops) {
  Demo d(inst());
  std::filesystem::create_directory(d.box.file(e2e::kCsvName));
  const RunResult r = d.run();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_NE(r.err.find(e2e::kCsvName), std::string::npos) << r.err;
}

TEST(EndToEndModis, MissingUrbanGridGivesZeroUrbanShare) {
  // A pixel inside one of the demo towns, where the grid is not zero.
  Demo with_grid(kModis);
  with_grid.input.lon = "116.40";
  with_grid.input.lat = "39.90";
  const RunResult a = with_grid.run();
  ASSERT_EQ(a.exit_status, 0);
  const std::vector<std::string> lines = stdout_lines(a);
  ASSERT_GE(lines.size(), 4u);
  ASSERT_NE(lines[3] + "\n", kUrbanZero) << "the demo town should have an urban share";
  ASSERT_EQ(lines[3].rfind(" Urban_per ", 0), 0u);

  Demo without(kModis);
  without.input.lon = "116.40";
  without.input.lat = "39.90";
  without.box.remove("urban_global.dat");
  const RunResult b = without.run();
  const int model = map_digit(without.box, 3, map_cell(116.4f, 39.9f)) + 2;
  const auto inv = expect_inverted(b, without.box, up_to_path(kModis, 1), 1, model);
  ASSERT_TRUE(inv);
  // An urban share above 20 changes the surface relations, so the rows differ.
  EXPECT_NE(with_grid.box.csv(), without.box.csv());
}

// ---------------------------------------------------------------------------
// Month.

class BadMonth : public ::testing::TestWithParam<std::tuple<std::string, const char*>> {};

TEST_P(BadMonth, StopsAfterTheMapIsReadBeforeTheSeasonLine) {
  const Inst& in = inst_of(std::get<0>(GetParam()));
  Demo d(in);
  d.input.month = std::get<1>(GetParam());
  const RunResult r = d.run();
  expect_stop(r, d.box, flag_line(in.flag) + e2e::reading_line(in.flag), "land_input.dat");
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, BadMonth,
                         ::testing::Combine(::testing::Values("MODIS", "VIIRS"),
                                            ::testing::Values("13", "0", "-1")),
                         [](const auto& tp) {
                           std::string m = std::get<1>(tp.param);
                           if (m[0] == '-') m = "minus" + m.substr(1);
                           return std::get<0>(tp.param) + "_month_" + m;
                         });

TEST_P(EndToEnd, MonthPicksTheSeason) {
  const std::pair<const char*, const char*> months[] = {
      {"12", "DJF"}, {"1", "DJF"}, {"3", "MAM"}, {"6", "JJA"}, {"11", "SON"}};
  for (const auto& [month, season] : months) {
    SCOPED_TRACE(month);
    Demo d(inst());
    d.input.month = month;
    const RunResult r = d.run();
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.compare(0, head(inst(), season).size(), head(inst(), season)), 0) << r.out;
  }
}

// ---------------------------------------------------------------------------
// Pixels admitted by the gate that are not inverted.

struct InputEdit {
  const char* name;
  const char* lon;
  const char* lat;
  const char* height;
};

const InputEdit kNotInvertedInputs[] = {
    {"Latitude95", "-60.30", "95.0", "0.20"},
    {"LatitudeMinus90Point5", "-60.30", "-90.5", "0.20"},
    {"LongitudeNaN", "NaN", "-10.20", "0.20"},
    {"Longitude181", "181.0", "-10.20", "0.20"},
    {"LatitudeInfinite", "-60.30", "Inf", "0.20"},
    {"HeightMinus100", "-60.30", "-10.20", "-100"},
    {"HeightOneMillion", "-60.30", "-10.20", "1e6"},
    {"HeightNaN", "-60.30", "-10.20", "NaN"},
};

class NotInverted : public ::testing::TestWithParam<std::tuple<std::string, InputEdit>> {};

TEST_P(NotInverted, KeepsTheLinesAndWritesOneMessage) {
  const Inst& in = inst_of(std::get<0>(GetParam()));
  const InputEdit& e = std::get<1>(GetParam());
  Demo d(in);
  d.input.lon = e.lon;
  d.input.lat = e.lat;
  d.input.height_km = e.height;
  const RunResult r = d.run();
  // Outside the grid's bounds the urban share is 0.
  expect_not_inverted(r, d.box, up_to_path(in, 1));
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, NotInverted,
                         ::testing::Combine(::testing::Values("MODIS", "VIIRS"),
                                            ::testing::ValuesIn(kNotInvertedInputs)),
                         [](const auto& tp) {
                           return std::get<0>(tp.param) + "_" + std::get<1>(tp.param).name;
                         });

TEST_P(EndToEnd, MapDigitAboveThreeIsNotInvertedByProcedureOne) {
  Demo d(inst());
  set_map_digit(d.box, 3, map_cell(-60.3f, -10.2f), '5');
  const RunResult r = d.run();
  expect_not_inverted(r, d.box, up_to_path(inst(), 1));
}

TEST_P(EndToEnd, MapDigitAboveThreeDoesNotMatterToProcedureTwo) {
  Demo d(inst());
  set_map_digit(d.box, 3, map_cell(-60.3f, -10.2f), '5');
  d.input.solar_zenith = "60.0";
  d.input.view_zenith = "60.0";
  d.input.refw212 = "0.40";
  const RunResult r = d.run();
  EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 2), 2, 1));
}

TEST_P(EndToEnd, MapDigitThreePutsDustInTheFineSlot) {
  Demo d(inst());
  set_map_digit(d.box, 3, map_cell(-60.3f, -10.2f), '3');
  const RunResult r = d.run();
  EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 1), 1, 5));
}

// Cells at the map's edges: a longitude from 179 up to 180 falls into
// column 361, which wraps to column 1; latitude 90 gives row 0, read as row
// 1, and -90 row 181, read as row 180.
TEST_P(EndToEnd, EdgeCellsWrapOrClamp) {
  struct EdgeCase {
    const char *lon, *lat;
    Cell read;   // the cell that must be read
    Cell decoy;  // its neighbour across the edge
  };
  const EdgeCase cases[] = {
      {"179.50", "-10.20", {1, 101}, {360, 101}},
      {"-60.30", "90.0", {121, 1}, {121, 2}},
      {"-60.30", "-90.0", {121, 180}, {121, 179}},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(std::string(c.lon) + " " + c.lat);
    Demo d(inst());
    set_map_digit(d.box, 3, c.read, '2');   // model 4
    set_map_digit(d.box, 3, c.decoy, '0');  // model 2
    d.input.lon = c.lon;
    d.input.lat = c.lat;
    const RunResult r = d.run();
    // The demo grid has no towns at these places.
    EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 1), 1, 4));
  }
}

// The view zenith axis kept by the reader is that of the last model block
// of the 2.1 um table; one that ends at 60 leaves a view zenith of 65 (inside
// the geometry window) on no interval.
TEST_P(EndToEnd, ViewZenithOutsideTheTableAxisIsNotInverted) {
  Demo d(inst());
  const std::string& table = inst().tables[3];
  std::vector<std::string> lines = e2e::split_lines(d.box.read(table));
  ASSERT_GE(lines.size(), 5 * kModelBlockLines);
  std::string axis = "VZA: ";
  const float nodes[15] = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 60};
  for (float v : nodes) {
    char f[16];
    std::snprintf(f, sizeof f, "%8.3f", static_cast<double>(v));
    axis += f;
  }
  lines[4 * kModelBlockLines] = axis;
  d.box.write(table, join_lines(lines));
  d.input.view_zenith = "65.0";
  const RunResult r = d.run();
  expect_not_inverted(r, d.box, up_to_path(inst(), 1));

  // The same tables still invert a view zenith inside the shortened axis.
  Demo inside(inst());
  inside.box.write(table, join_lines(lines));
  inside.input.view_zenith = "50.0";
  EXPECT_TRUE(
      expect_inverted(inside.run(), inside.box, up_to_path(inst(), 1), 1, inside.demo_model()));
}

// A backscatter ratio of zero in the 0.47 um table (columns 32-42 of every
// solar zenith line) has no logarithm for the height correction.
TEST_P(EndToEnd, ZeroBackscatterRatioIsNotInverted) {
  Demo d(inst());
  const std::string& table = inst().tables[0];
  std::vector<std::string> lines = e2e::split_lines(d.box.read(table));
  ASSERT_GE(lines.size(), 5 * kModelBlockLines);
  for (std::size_t m = 0; m < 5; ++m) {
    for (std::size_t t = 0; t < 7; ++t) {
      for (std::size_t s = 0; s < 11; ++s) {
        std::string& l = lines[m * kModelBlockLines + 2 + t * 201 + 3 + s * 18];
        ASSERT_GE(l.size(), 42u);
        l.replace(31, 11, " 0.0000E+00");
      }
    }
  }
  d.box.write(table, join_lines(lines));
  const RunResult r = d.run();
  expect_not_inverted(r, d.box, up_to_path(inst(), 1));
}

// ---------------------------------------------------------------------------
// Reflectance guard: silent, header only.

TEST_P(EndToEnd, ReflectanceGuardIsSilent) {
  const std::array<std::pair<const char*, const char*>, 4> cases{{
      {"refw644", "99999"},
      {"refw644", "1e6"},
      {"refw466", "NaN"},
      {"refw466", "99999.0"},
  }};
  for (const auto& [which, value] : cases) {
    SCOPED_TRACE(std::string(which) + " = " + value);
    Demo d(inst());
    (std::string(which) == "refw644" ? d.input.refw644 : d.input.refw466) = value;
    const RunResult r = d.run();
    expect_quiet_end(r, d.box, up_to_path(inst(), 1));
  }
}

TEST_P(EndToEnd, ReflectanceJustBelowTheGuardIsInverted) {
  Demo d(inst());
  d.input.refw644 = "99998";
  const RunResult r = d.run();
  EXPECT_TRUE(expect_inverted(r, d.box, up_to_path(inst(), 1), 1, d.demo_model()));
}

// ---------------------------------------------------------------------------
// Values that are not finite in the row.

// Rewrites the extinction efficiency (columns 20-28 of every optical
// properties line) of a band table by `edit`.
void edit_qext(Demo& d, const std::string& table, const std::function<std::string(float)>& edit) {
  std::vector<std::string> lines = e2e::split_lines(d.box.read(table));
  ASSERT_GE(lines.size(), 5 * kModelBlockLines);
  for (std::size_t m = 0; m < 5; ++m) {
    for (std::size_t t = 0; t < 7; ++t) {
      std::string& l = lines[m * kModelBlockLines + 2 + t * 201 + 1];
      ASSERT_GE(l.size(), 28u);
      const float q = std::strtof(l.substr(19, 9).c_str(), nullptr);
      l.replace(19, 9, edit(q));
    }
  }
  d.box.write(table, join_lines(lines));
}

// An extinction of the opposite sign (or zero) at 0.47 um makes aod(1) not
// positive while aod(3) is: the logarithm of the Angstrom law has no finite
// value and the fill value stays.
TEST_P(EndToEnd, NonFiniteAngstromExponentStaysFill) {
  for (const char* how : {"negative", "zero"}) {
    SCOPED_TRACE(how);
    Demo d(inst());
    const bool negative = std::string(how) == "negative";
    edit_qext(d, inst().tables[0], [&](float q) {
      char f[16];
      std::snprintf(f, sizeof f, "%9.4f", negative ? -static_cast<double>(q) : 0.0);
      return std::string(f);
    });
    const RunResult r = d.run();
    const auto inv = expect_inverted(r, d.box, up_to_path(inst(), 1), 1, d.demo_model());
    ASSERT_TRUE(inv);
    EXPECT_LE(inv->aod[0], 0.0f);
    EXPECT_GT(inv->aod[2], 0.0f);
    EXPECT_EQ(inv->row[4], "*******");
  }
}

// A measured 0.65 um reflectance of 0 makes the fitting error infinite; it
// is written right-aligned as Inf.
TEST_P(EndToEnd, InfiniteFitErrorIsWrittenAsInf) {
  for (int iproce : {1, 2}) {
    SCOPED_TRACE(iproce);
    Demo d(inst());
    d.input.refw644 = "0";
    if (iproce == 2) {
      d.input.solar_zenith = "60.0";
      d.input.view_zenith = "60.0";
      d.input.refw212 = "0.40";
    }
    const RunResult r = d.run();
    const auto inv = expect_inverted(r, d.box, up_to_path(inst(), iproce), iproce,
                                     iproce == 1 ? d.demo_model() : 1);
    ASSERT_TRUE(inv);
    EXPECT_EQ(inv->row[5], "    Inf");
  }
}

// ---------------------------------------------------------------------------
// Procedure 2.

TEST_P(EndToEnd, ProcedureTwoRowHasModelOneAndNoWeight) {
  Demo d(inst());
  d.input.solar_zenith = "50.0";
  d.input.view_zenith = "40.0";
  d.input.refw466 = "0.26000";
  d.input.refw644 = "0.29000";
  d.input.refw212 = "0.30000";  // 0.25 * g_factor is about 0.32 here
  const RunResult r = d.run();
  const auto inv = expect_inverted(r, d.box, up_to_path(inst(), 2), 2, 1);
  ASSERT_TRUE(inv);
  const float aod553 = std::strtof(inv->row[1].c_str(), nullptr);
  EXPECT_TRUE(aod553 > -1.0f && aod553 < 6.0f) << inv->row[1];
}

INSTANTIATE_TEST_SUITE_P(Instruments, EndToEnd, ::testing::Values("MODIS", "VIIRS"),
                         [](const auto& tp) { return tp.param; });

}  // namespace

// ---------------------------------------------------------------------------
// Command line: every program answers --help and --version the same way
// (exit 0, text on stdout only, one version for all), and refuses any
// other argument with exit 2 and one line on stderr.  The single-pixel
// program then touches nothing in its directory.

TEST(CommandLine, HelpVersionAndOtherArgumentsAlikeInEveryProgram) {
  struct Program {
    const char* name;
    const char* env;
  } programs[] = {{"retrieve_land_aod", "RETRIEVE_LAND_AOD"},
                  {"retrieve_land_aod_batch", "RETRIEVE_LAND_AOD_BATCH"},
                  {"make_demo_data", "MAKE_DEMO_DATA"},
                  {"granule_truth", "GRANULE_TRUTH"}};
  std::vector<std::string> versions;
  for (const Program& p : programs) {
    SCOPED_TRACE(p.name);
    Sandbox box;
    const std::string program = e2e::program_from_env(p.env);
    const RunResult help = box.run(program, {"--help"});
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out.rfind(std::string("usage: ") + p.name, 0), 0u) << help.out;
    for (const char* line :
         {"  -h, --help                this text\n",
          "  --version                 the program's version\n", "\nExit status: "}) {
      EXPECT_NE(help.out.find(line), std::string::npos) << "[" << line << "] in\n" << help.out;
    }
    const RunResult version = box.run(program, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.err, "");
    const std::string prefix = std::string(p.name) + " ";
    ASSERT_EQ(version.out.rfind(prefix, 0), 0u) << version.out;
    versions.push_back(version.out.substr(prefix.size()));

    const RunResult other = box.run(program, {"--no-such-option"});
    EXPECT_EQ(other.exit_status, 2);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(other.err.rfind(prefix.substr(0, prefix.size() - 1) + ": ", 0), 0u) << other.err;
    EXPECT_TRUE(other.err.ends_with(" (try --help)\n")) << other.err;
    EXPECT_FALSE(box.exists(e2e::kCsvName));
  }
  ASSERT_EQ(versions.size(), 4u);
  for (const std::string& v : versions) EXPECT_EQ(v, versions[0]);
  EXPECT_NE(versions[0], "unknown\n");
}
