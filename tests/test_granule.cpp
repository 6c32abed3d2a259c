// Granules through the batch program: NetCDF input (CF packing, fill
// values, valid ranges, scalars, units), NetCDF-4/CF output (attributes,
// flag tables, fills, provenance), the same pixels through CSV and NetCDF,
// bad and hostile files, and the demo granule's closed loop.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "schema/output_variables.h"
#include "core/qa_flags.h"
#include "core/uncertainty.h"
#include "driver/text/text_records.h"
#include "e2e_harness.h"
#include "granule/granule_reader.h"
#include "test_size.h"
#include "granule_builder.h"

namespace {

namespace fs = std::filesystem;
using aod::kFill;

using namespace granule_test;

// ---------------------------------------------------------------- reading outputs

struct NcFile {
  int id = -1;
  explicit NcFile(const fs::path& p) {
    const int st = nc_open(p.c_str(), NC_NOWRITE, &id);
    if (st != NC_NOERR) throw std::runtime_error(p.string() + ": " + nc_strerror(st));
  }
  ~NcFile() { nc_close(id); }
  int var(const std::string& name) const {
    int v = -1;
    if (nc_inq_varid(id, name.c_str(), &v) != NC_NOERR) {
      throw std::runtime_error("no variable " + name);
    }
    return v;
  }
  std::vector<float> floats(const std::string& name) const {
    const int v = var(name);
    std::vector<float> out(size(v));
    nc_get_var_float(id, v, out.data());
    return out;
  }
  std::vector<int> ints(const std::string& name) const {
    const int v = var(name);
    std::vector<int> out(size(v));
    nc_get_var_int(id, v, out.data());
    return out;
  }
  std::size_t size(int v) const {
    int nd = 0;
    nc_inq_varndims(id, v, &nd);
    std::vector<int> ds(static_cast<std::size_t>(nd));
    nc_inq_vardimid(id, v, ds.data());
    std::size_t n = 1;
    for (const int d : ds) {
      std::size_t len = 0;
      nc_inq_dimlen(id, d, &len);
      n *= len;
    }
    return n;
  }
  std::optional<std::string> text(int v, const std::string& att) const {
    std::size_t len = 0;
    nc_type t = NC_NAT;
    if (nc_inq_att(id, v, att.c_str(), &t, &len) != NC_NOERR || t != NC_CHAR) return std::nullopt;
    std::string s(len, '\0');
    nc_get_att_text(id, v, att.c_str(), s.data());
    return s;
  }
  std::optional<std::string> global(const std::string& att) const { return text(NC_GLOBAL, att); }
  // A text variable of a CSV input's output: a char array (pixel,
  // NAME_length), each row padded with NULs, on a fixed pixel dimension
  // (cdo takes no other).
  std::vector<std::string> texts(const std::string& name) const {
    const int v = var(name);
    std::array<int, 2> dims{};
    int rank = 0;
    nc_type type = NC_NAT;
    nc_inq_var(id, v, nullptr, &type, &rank, dims.data(), nullptr);
    EXPECT_EQ(type, NC_CHAR) << name;
    EXPECT_EQ(rank, 2) << name;
    int unlimited = -1;
    nc_inq_unlimdim(id, &unlimited);
    EXPECT_EQ(unlimited, -1);
    std::size_t rows = 0, width = 0;
    nc_inq_dimlen(id, dims[0], &rows);
    nc_inq_dimlen(id, dims[1], &width);
    std::vector<char> text(rows * width);
    nc_get_var_text(id, v, text.data());
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rows; ++i) {
      const char* row = text.data() + i * width;
      out.emplace_back(row, strnlen(row, width));
    }
    return out;
  }
};

// Cuts at each separator and knows nothing of quotes, so it suits only lines without quoted
// separators. An empty line gives no fields at all.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string f;
  std::istringstream in(line);
  while (std::getline(in, f, sep)) out.push_back(f);
  // getline reports no empty field after a final separator: "a,b," yields only a and b. The third,
  // empty field is added here so that field positions keep matching the header's columns.
  if (!line.empty() && line.back() == sep) out.emplace_back();
  return out;
}

// Strips blanks at both ends, as left by fixed-width number fields; tabs and other white space
// stay.
std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Stricter than == in that 0 and -0 differ, and looser in that a NaN equals a NaN of the same
// bits. That is what "the same result" means in the tests below.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The MODIS demo data set with its granule.
const fs::path& demo_with_granule() { return e2e::shared_demo_data_with_granule("MODIS"); }

// Gives each test its own directory holding a copy of the demo data. A test may therefore
// overwrite a data file, as the one with the truncated map does, without touching the shared set.
class GranuleRun : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : fs::directory_iterator(demo_with_granule())) {
      fs::copy_file(entry.path(), box.file(entry.path().filename().string()));
    }
  }
  // Runs the batch program in the sandbox. The instrument and thread options go before the
  // caller's arguments; the provenance test expects the history attribute to hold the command line
  // in exactly this order.
  e2e::RunResult batch(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instrument", "MODIS", "--threads", "3"});
    return box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
  }
  // Writes a granule into the sandbox. The check is an EXPECT because gtest's ASSERT macros return
  // without a value and so cannot be used in a function that returns the path.
  fs::path put(const std::string& name, const Granule& g) const {
    const fs::path p = box.file(name);
    EXPECT_EQ(write_granule(p, g), NC_NOERR);
    return p;
  }
  // Built anew with the fixture for each test, so files of one test are not seen by the next.
  e2e::Sandbox box;
};

// ---------------------------------------------------------------- CSV and NetCDF

// The demo granule's pixels, read by the library, written as a CSV with
// every value exact (%.9g); the CSV run and the NetCDF run must agree bit
// for bit, and the granule's CSV output must be the CSV run's text.
TEST_F(GranuleRun, SamePixelsThroughCsvAndNetcdfGiveTheSameBits) {
  const aod::granule::GranuleReader reader(box.file("granule.nc").string());
  std::vector<aod::PixelInput> px(reader.pixels());
  std::vector<std::uint8_t> missing(px.size());
  reader.read_rows(0, reader.rows(), px, missing);
  std::string csv =
      "id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
      "view_azimuth,longitude,latitude,height_km,month\n";
  std::vector<std::size_t> kept;  // pixel index of each CSV row
  char line[512];
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (missing[i] != 0) continue;
    const aod::PixelInput& p = px[i];
    std::snprintf(line, sizeof line, "%zu,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d\n",
                  i + 1, static_cast<double>(p.refw466), static_cast<double>(p.refw644),
                  static_cast<double>(p.refw212), static_cast<double>(p.solar_zenith),
                  static_cast<double>(p.solar_azimuth), static_cast<double>(p.view_zenith),
                  static_cast<double>(p.view_azimuth), static_cast<double>(p.longitude),
                  static_cast<double>(p.latitude), static_cast<double>(p.height_km), p.month);
    csv += line;
    kept.push_back(i);
  }
  ASSERT_GT(std::count(missing.begin(), missing.end(), 1), 0) << "the demo granule has fills";
  box.write("pixels.csv", csv);
  ASSERT_EQ(batch({"-o", "from_csv.csv", "pixels.csv"}).exit_status, 0);
  ASSERT_EQ(batch({"-o", "out.nc", "granule.nc"}).exit_status, 0);
  ASSERT_EQ(batch({"-o", "from_nc.csv", "--format", "csv", "granule.nc"}).exit_status, 0);

  // The granule's CSV output: the CSV run's rows, plus missing_input rows.
  const std::vector<std::string> a = e2e::split_lines(box.read("from_csv.csv"));
  const std::vector<std::string> b = e2e::split_lines(box.read("from_nc.csv"));
  ASSERT_EQ(a.size(), kept.size() + 1);
  ASSERT_EQ(b.size(), px.size() + 1);
  EXPECT_EQ(a[0], b[0]);
  for (std::size_t r = 0; r < kept.size(); ++r) ASSERT_EQ(a[r + 1], b[kept[r] + 1]);
  for (std::size_t i = 0; i < px.size(); ++i) {
    if (missing[i] != 0) {
      ASSERT_EQ(split(b[i + 1], ',').at(1), "missing_input");
    }
  }

  // The NetCDF outputs (from the granule, and from the CSV as one
  // dimension of pixels), variable by variable, against the CSV's fields.
  ASSERT_EQ(batch({"-o", "from_csv.nc", "pixels.csv"}).exit_status, 0);
  const std::vector<std::string> header = split(a[0], ',');
  auto column = [&](const std::string& name) {
    return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
  };
  // The CSV rows' fields, split once.  A reduced-size build (test_size.h)
  // compares every variable on every seventh row.
  const std::size_t row_step = e2e::test_size<std::size_t>(1, 7);
  std::vector<std::vector<std::string>> a_fields(kept.size());
  for (std::size_t r = 0; r < kept.size(); r += row_step) a_fields[r] = split(a[r + 1], ',');
  for (const bool from_granule : {true, false}) {
    SCOPED_TRACE(from_granule ? "granule in" : "CSV in");
    const NcFile nc(box.file(from_granule ? "out.nc" : "from_csv.nc"));
    const std::size_t npix = from_granule ? px.size() : kept.size();
    // The pixel of CSV row r.
    const auto pixel = [&](std::size_t r) { return from_granule ? kept[r] : r; };
    const std::vector<int> status = nc.ints("status");
    ASSERT_EQ(status.size(), npix);
    for (std::size_t i = 0; from_granule && i < px.size(); ++i) {
      if (missing[i] != 0) {
        EXPECT_EQ(status[i], static_cast<int>(aod::Outcome::missing_input));
      }
    }
    std::size_t fills_seen = 0;
    for (const aod::OutputVariable& v : aod::kOutputVariables) {
      SCOPED_TRACE(std::string(v.name));
      // Not a column of this CSV (a run without the uncertainty); checked
      // against the other variables below.
      if (v.csv == aod::CsvFormat::extra_integer) continue;
      const bool band = v.shape == aod::OutputShape::band_and_pixel;
      const std::vector<float> values = nc.floats(std::string(v.name));
      ASSERT_EQ(values.size(), npix * (band ? aod::NLWAV : 1));
      for (int bi = 1; bi <= (band ? aod::NLWAV : 1); ++bi) {
        const std::string col =
            band ? std::string(v.csv_name) + std::to_string(bi) : std::string(v.csv_name);
        const std::size_t c = column(col);
        ASSERT_LT(c, header.size()) << col;
        for (std::size_t r = 0; r < kept.size(); r += row_step) {
          const std::string field = trim(a_fields[r].at(c));
          const float got = values[static_cast<std::size_t>(bi - 1) * npix + pixel(r)];
          const float fill = v.type == aod::OutputType::float32
                                 ? kFill
                                 : static_cast<float>(v.none_value);
          if (v.name == "status") {
            EXPECT_EQ(field, aod::outcome_code(static_cast<aod::Outcome>(got)));
          } else if (field.empty() || field.find('*') != std::string::npos) {
            ASSERT_EQ(got, fill) << col << " row " << r;
            ++fills_seen;
          } else if (v.type != aod::OutputType::float32) {
            ASSERT_EQ(static_cast<int>(got), std::stoi(field)) << col;
          } else if (c >= 4 && c <= 8) {
            // The single-pixel row's f7.4 fields.
            ASSERT_EQ(trim(aod::text::fixed_real(got, 7, 4)), field) << col;
          } else {
            ASSERT_TRUE(same_bits(got, std::strtof(field.c_str(), nullptr)))
                << col << " row " << r << ": " << got << " vs " << field;
          }
        }
      }
    }
    EXPECT_GT(fills_seen, 0U);
    // The quality is the table's for each pixel's outcome, flags and fit.
    {
      const std::vector<int> quality = nc.ints("aod553_quality");
      const std::vector<int> flags = nc.ints("qa_flags");
      const std::vector<float> err = nc.floats("err644");
      ASSERT_EQ(quality.size(), npix);
      std::array<std::size_t, 4> seen{};
      for (std::size_t i = 0; i < npix; ++i) {
        const aod::Quality want = aod::aod553_quality(static_cast<aod::Outcome>(status[i]),
                                                      static_cast<std::uint32_t>(flags[i]), err[i]);
        ASSERT_EQ(quality[i], static_cast<int>(want)) << "pixel " << i;
        ++seen.at(static_cast<std::size_t>(quality[i]));
      }
      EXPECT_GT(seen[3], 0U);
      EXPECT_LT(seen[3], npix);
    }
    // AOD553 holds the full-precision value the f7.4 field rounds.
    const std::vector<float> aod553 = nc.floats("aod553");
    const std::vector<float> aod = nc.floats("aod");
    for (std::size_t i = 0; i < npix; ++i) {
      if (aod553[i] != kFill) {
        ASSERT_TRUE(same_bits(aod553[i], aod[npix + i]));
      }
    }
  }
}

// ---------------------------------------------------------------- uncertainty

// The demo granule with its own reflectance uncertainties (refw466 packed
// in int16 with a fill, refw212 in float with NaN), different from pixel to
// pixel, through the NetCDF output (blocks of whole chunks) and the CSV
// output (smaller blocks): every pixel's figure, sensitivities and
// nonlinear bit are those of the core for that pixel and its own sigmas,
// so no block takes another's values or inputs.
TEST_F(GranuleRun, UncertaintyOfEveryBlockIsItsOwnPixels) {
  const fs::path granule = box.file("granule.nc");
  const double scale = 1e-4;
  const double offset = 5e-4;
  std::size_t npix = 0;
  {
    int id = -1;
    ASSERT_EQ(nc_open(granule.c_str(), NC_WRITE, &id), NC_NOERR);
    int ref = -1;
    int nd = 0;
    int dims[NC_MAX_VAR_DIMS];
    ASSERT_EQ(nc_inq_varid(id, "refw466", &ref), NC_NOERR);
    ASSERT_EQ(nc_inq_var(id, ref, nullptr, nullptr, &nd, dims, nullptr), NC_NOERR);
    npix = 1;
    for (int d = 0; d < nd; ++d) {
      std::size_t len = 0;
      nc_inq_dimlen(id, dims[d], &len);
      npix *= len;
    }
    ASSERT_EQ(nc_redef(id), NC_NOERR);
    int u466 = -1;
    int u212 = -1;
    const short fill = -1;
    ASSERT_EQ(nc_def_var(id, "refw466_uncertainty", NC_SHORT, nd, dims, &u466), NC_NOERR);
    ASSERT_EQ(nc_put_att_short(id, u466, "_FillValue", NC_SHORT, 1, &fill), NC_NOERR);
    ASSERT_EQ(nc_put_att_double(id, u466, "scale_factor", NC_DOUBLE, 1, &scale), NC_NOERR);
    ASSERT_EQ(nc_put_att_double(id, u466, "add_offset", NC_DOUBLE, 1, &offset), NC_NOERR);
    ASSERT_EQ(nc_def_var(id, "refw212_uncertainty", NC_FLOAT, nd, dims, &u212), NC_NOERR);
    ASSERT_EQ(nc_enddef(id), NC_NOERR);
    std::vector<short> a(npix);
    std::vector<float> b(npix);
    for (std::size_t i = 0; i < npix; ++i) {
      a[i] = i % 5 == 0 ? fill : static_cast<short>((i * 7) % 80);
      // Some sigmas no step can take (1e30): those pixels get no uncertainty.
      b[i] = i % 13 == 0  ? 1e30f
             : i % 7 == 0 ? std::nanf("")
                          : 0.001f * static_cast<float>(i % 11);
    }
    ASSERT_EQ(nc_put_var_short(id, u466, a.data()), NC_NOERR);
    ASSERT_EQ(nc_put_var_float(id, u212, b.data()), NC_NOERR);
    ASSERT_EQ(nc_close(id), NC_NOERR);
  }
  // Several blocks of either output (the NetCDF output's chunks hold 32768
  // pixels).
  ASSERT_GT(npix, 2U * 32768U);
  const std::vector<std::string> asked{"--uncertainty", "--height-uncertainty", "0.02"};
  std::vector<std::string> args = asked;
  args.insert(args.end(), {"-o", "out.nc", "granule.nc"});
  ASSERT_EQ(batch(args).exit_status, 0);
  args = asked;
  args.insert(args.end(), {"--format", "csv", "-o", "out.csv", "granule.nc"});
  ASSERT_EQ(batch(args).exit_status, 0);

  const aod::granule::GranuleReader reader(granule.string());
  ASSERT_EQ(reader.pixels(), npix);
  std::vector<aod::PixelInput> px(npix);
  std::vector<std::uint8_t> missing(npix);
  reader.read_rows(0, reader.rows(), px, missing);
  const aod::DataSet data = aod::load_data_set(box.work(), aod::Instrument::modis);
  aod::UncertaintyOptions options;
  options.height_km = 0.02f;

  const NcFile nc(box.file("out.nc"));
  std::vector<std::vector<float>> written;
  for (const aod::UncertaintyVariable& v : aod::kUncertaintyVariables) {
    written.push_back(nc.floats(std::string(v.var.name)));
    ASSERT_EQ(written.back().size(), npix);
  }
  const std::vector<int> qa = nc.ints("qa_flags");
  const std::vector<std::string> rows = e2e::split_lines(box.read("out.csv"));
  ASSERT_EQ(rows.size(), npix + 1);
  const std::vector<std::string> header = split(rows[0], ',');
  const std::size_t first_column =
      header.size() - aod::kUncertaintyVariables.size() - aod::csv_extra_columns().size();
  ASSERT_EQ(header[first_column], "aod553_uncertainty");
  ASSERT_EQ(header.back(), "aod553_quality");
  const std::vector<int> quality = nc.ints("aod553_quality");

  std::size_t inverted = 0;
  std::size_t own_weighs = 0;  // pixels whose own sigmas change the figure
  std::size_t unusable = 0;    // inverted pixels of a sigma no step can take
  const std::size_t step = e2e::test_size<std::size_t>(1, 7);
  for (std::size_t i = 0; i < npix; i += step) {
    aod::GivenUncertainty own;
    if (i % 5 != 0) {
      own.refw[0] = static_cast<float>(static_cast<double>((i * 7) % 80) * scale + offset);
    }
    if (i % 13 == 0) {
      own.refw[2] = 1e30f;
    } else if (i % 7 != 0) {
      own.refw[2] = 0.001f * static_cast<float>(i % 11);
    }
    aod::AodUncertainty want;
    aod::PixelRetrieval r = aod::missing_input_retrieval();
    bool ok = false;
    if (missing[i] == 0) {
      r = aod::retrieve_pixel(data, px[i]);
      want = aod::pixel_uncertainty(data, px[i], r, options, own);
      ok = r.outcome == aod::Outcome::ok;
      if (ok && i % 13 == 0) {
        ++unusable;
        ASSERT_EQ(want.aod553_uncertainty, kFill) << "pixel " << i;
      }
      if (ok) {
        ++inverted;
        const aod::AodUncertainty plain = aod::aod553_uncertainty(
            data, px[i], r, aod::input_uncertainty(data.instrument(), px[i], options));
        own_weighs += plain.aod553_uncertainty != want.aod553_uncertainty ? 1 : 0;
      }
    }
    const std::vector<std::string> fields = split(rows[i + 1], ',');
    for (std::size_t k = 0; k < aod::kUncertaintyVariables.size(); ++k) {
      const aod::UncertaintyVariable& v = aod::kUncertaintyVariables[k];
      const float x = v.value(want);
      ASSERT_TRUE(same_bits(written[k][i], x)) << "pixel " << i << " variable " << k;
      const std::string& field = fields.at(first_column + k);
      if (v.var.type != aod::OutputType::float32) {
        // The sigmas' source: a bit for each sigma the granule gives (a
        // finite value of 0 or more), 0x1 refw466, 0x4 refw212.
        int mask = 0;
        for (std::size_t b = 0; b < 3; ++b) {
          const float g = own.refw[b];
          if (std::isfinite(g) && g >= 0.0f) mask |= 1 << b;
        }
        ASSERT_EQ(field, ok ? std::to_string(mask) : "") << "pixel " << i;
        ASSERT_EQ(x, ok ? static_cast<float>(mask) : 0.0f) << "pixel " << i;
      } else if (x == kFill) {
        ASSERT_EQ(field, "") << "pixel " << i;
      } else {
        ASSERT_TRUE(same_bits(std::strtof(field.c_str(), nullptr), x)) << "pixel " << i;
      }
    }
    const bool bit =
        (static_cast<unsigned>(qa[i]) & aod::qa_bit(aod::QaFlag::uncertainty_nonlinear)) != 0;
    ASSERT_EQ(bit, want.any_nonlinear) << "pixel " << i;
    // The uncertainty's flags, and the quality they weigh in, in both files.
    r.qa_flags |= aod::uncertainty_qa_flags(r, want);
    ASSERT_EQ(static_cast<std::uint32_t>(qa[i]), r.qa_flags) << "pixel " << i;
    const int q = static_cast<int>(aod::aod553_quality(r));
    ASSERT_EQ(quality[i], q) << "pixel " << i;
    ASSERT_EQ(fields.back(), r.outcome == aod::Outcome::ok ? std::to_string(q) : "")
        << "pixel " << i;
  }
  EXPECT_GT(inverted, npix / (4 * step));
  EXPECT_GT(own_weighs, inverted / 2) << "the pixels' own sigmas are not read";
  EXPECT_GT(unusable, 0U);
  for (const std::vector<float>& values : written) {
    for (const float x : values) ASSERT_TRUE(std::isfinite(x)) << x;
  }
}

// ---------------------------------------------------------------- CF output

std::string sha256_of(const fs::path& p) {
  // The path is put between single quotes for the shell, so it must not contain one itself.
  const std::string cmd = "sha256sum '" + p.string() + "'";
  std::FILE* f = popen(cmd.c_str(), "r");
  char buf[128] = {};
  // sha256sum prints the digest as 64 hexadecimal digits and then the file name; reading just 64
  // bytes leaves the name off.
  const std::size_t n = std::fread(buf, 1, 64, f);
  pclose(f);
  return std::string(buf, n);
}

// NetCDF runs report as CSV runs do: every row bad is exit 3 naming the
// most frequent reason, and the data set's warnings are said.
TEST_F(GranuleRun, NetcdfRunsReportBadRowsAndWarningsAsCsvRuns) {
  const std::string header =
      "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
      "view_azimuth,longitude,latitude,height_km,month\n";
  // One row fails on month 13 and two on month 8.5, so the reason given most often is the one for
  // 8.5. With equal counts the expected message would not be settled.
  box.write("bad.csv", header + "0.1,0.1,0.1,35,150,20,30,-60.3,-10.2,0.2,13\n" +
                           "0.1,0.1,0.1,35,150,20,30,-60.3,-10.2,0.2,8.5\n" +
                           "0.1,0.1,0.1,35,150,20,30,-60.3,-10.2,0.2,8.5\n");
  const e2e::RunResult to_csv = batch({"-o", "bad_out.csv", "bad.csv"});
  const e2e::RunResult to_nc = batch({"-o", "bad_out.nc", "bad.csv"});
  EXPECT_EQ(to_csv.exit_status, 3) << to_csv.err;
  EXPECT_EQ(to_nc.exit_status, 3) << to_nc.err;
  // Cuts the message from the known phrase to the end of its line, leaving out whatever else the
  // two runs print. It returns an empty string when the phrase is absent.
  const auto reason_line = [](const std::string& err) {
    const std::size_t at = err.find("every row is a bad row");
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  };
  // Two empty strings would also be equal, so the phrase must be shown to exist before the two
  // runs are compared.
  EXPECT_NE(reason_line(to_csv.err), "");
  EXPECT_EQ(reason_line(to_nc.err), reason_line(to_csv.err));

  // A map cut inside its last line: each run warns about it.
  const std::string map = box.read("aerosol_land_map.v3");
  box.write("aerosol_land_map.v3", map.substr(0, map.size() - 6));
  box.write("good.csv", header + "0.11475,0.0862,0.12,35,150,20,30,-60.3,-10.2,0.2,8\n");
  // The three runs cover CSV to CSV, CSV to NetCDF and NetCDF to NetCDF, all reading the shortened
  // map. A truncated map is only warned about, so each must still end with status 0.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "w.csv", "good.csv"},
        std::vector<std::string>{"-o", "w.nc", "good.csv"},
        std::vector<std::string>{"-o", "w2.nc", "granule.nc"}}) {
    const e2e::RunResult r = batch(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: "), std::string::npos) << args.back() << ": " << r.err;
    EXPECT_NE(r.err.find("looks truncated"), std::string::npos) << r.err;
  }
}

// A CSV input's NetCDF output keeps what the CSV output keeps: the ids,
// the pass-through columns and the reasons of bad rows, as strings on the
// pixel dimension; a column named like an output variable is refused.
TEST_F(GranuleRun, CsvToNetcdfKeepsIdsPassThroughColumnsAndReasons) {
  const std::string header =
      "site,id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
      "view_azimuth,longitude,latitude,height_km,month\n";
  const std::string good = "0.11475,0.0862,0.12,35,150,20,30,-60.3,-10.2,0.2,8\n";
  box.write("in.csv", header + "\"Lille, FR\",a1," + good + "Paris,b2,0.1,x,0.1,35,150,20,30," +
                          "-60.3,-10.2,0.2,8\n" + "Lyon,c3," + good);
  ASSERT_EQ(batch({"-o", "in.csv.csv", "in.csv"}).exit_status, 0);
  const e2e::RunResult r = batch({"-o", "out.nc", "in.csv"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const NcFile nc(box.file("out.nc"));
  const auto strings = [&](const std::string& name) { return nc.texts(name); };
  EXPECT_EQ(strings("id"), (std::vector<std::string>{"a1", "b2", "c3"}));
  EXPECT_EQ(strings("site"), (std::vector<std::string>{"Lille, FR", "Paris", "Lyon"}));
  const std::vector<std::string> reason = strings("reason");
  EXPECT_EQ(reason[0], "");
  EXPECT_NE(reason[1].find("refw644 is not a number"), std::string::npos) << reason[1];
  const std::vector<int> status = nc.ints("status");
  EXPECT_EQ(status, (std::vector<int>{0, static_cast<int>(aod::Outcome::bad_row), 0}));
  // The CSV output says the same.
  const std::vector<std::string> rows = e2e::split_lines(box.read("in.csv.csv"));
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NE(rows[2].find(reason[1]), std::string::npos) << rows[2];

  for (const std::string clash :
       {"status", "aod553", "reason", "band", "radiation_wavelength", "pixel"}) {
    SCOPED_TRACE(clash);
    box.write("clash.csv", clash + "," + header.substr(8) + "x,a1," + good);
    const e2e::RunResult c = batch({"-o", "clash.nc", "clash.csv"});
    EXPECT_EQ(c.exit_status, 1);
    // Refused as an output column's name, or as a NetCDF variable's.
    EXPECT_TRUE(c.err.find("named like a variable of the NetCDF output") != std::string::npos ||
                c.err.find("the name of an output column") != std::string::npos)
        << c.err;
    EXPECT_FALSE(fs::exists(box.file("clash.nc")));
  }
  // The rows' scan time is a coordinate of L1B outputs only: a CSV column
  // of that name is kept.
  box.write("time.csv", "time," + header.substr(8) + "x," + good);
  EXPECT_EQ(batch({"-o", "time.nc", "time.csv"}).exit_status, 0);
  {
    const NcFile t(box.file("time.nc"));
    EXPECT_EQ(t.size(t.var("time")), std::string("x").size());
  }
  // An uncertainty variable's name clashes only in a run that writes it.
  box.write("clash.csv", "daod553_dheight," + header.substr(8) + "x," + good);
  EXPECT_EQ(batch({"-o", "plain.nc", "clash.csv"}).exit_status, 0);
  const e2e::RunResult c = batch({"--uncertainty", "-o", "clash.nc", "clash.csv"});
  EXPECT_EQ(c.exit_status, 1);
  EXPECT_NE(c.err.find("named like a variable of the NetCDF output"), std::string::npos) << c.err;
  EXPECT_FALSE(fs::exists(box.file("clash.nc")));
}

// A CSV input's rows reach the NetCDF output a chunk of 4,096 at a time,
// the file made once they are counted: every row in its place, whether
// the rows fill less than a chunk, one exactly, or run into a last short
// one.
TEST_F(GranuleRun, CsvToNetcdfKeepsEveryRowInPlaceAcrossChunks) {
  const std::string header =
      "id,refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,"
      "view_azimuth,longitude,latitude,height_km,month\n";
  for (const std::size_t rows : {1u, 4095u, 4096u, 4097u, 8195u}) {
    SCOPED_TRACE(rows);
    std::string csv = header;
    std::vector<std::string> latitudes;
    for (std::size_t i = 0; i < rows; ++i) {
      latitudes.push_back(std::to_string(-10.0 + 1e-4 * static_cast<double>(i)));
      // Every seventh row bad, with a reason of its own (and no position).
      const std::string r644 = i % 7 == 3 ? std::string(1, 'x') += std::to_string(i) : "0.0862";
      csv += std::string(1, 'r') += std::to_string(i);
      csv += ",0.11475," + r644 + ",0.12,35,150,20,30,-60.3," + latitudes.back() + ",0.2,8\n";
    }
    box.write("rows.csv", csv);
    const e2e::RunResult r = batch({"-o", "rows.nc", "rows.csv"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const NcFile nc(box.file("rows.nc"));
    const std::vector<std::string> ids = nc.texts("id");
    const std::vector<std::string> reasons = nc.texts("reason");
    const std::vector<float> lat = nc.floats("latitude");
    const std::vector<int> status = nc.ints("status");
    ASSERT_EQ(ids.size(), rows);
    ASSERT_EQ(reasons.size(), rows);
    ASSERT_EQ(lat.size(), rows);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < rows; ++i) {
      const bool bad = i % 7 == 3;
      const bool ok = ids[i] == (std::string(1, 'r') += std::to_string(i)) &&
                      (bad || same_bits(lat[i], std::strtof(latitudes[i].c_str(), nullptr))) &&
                      (status[i] == static_cast<int>(aod::Outcome::bad_row)) == bad &&
                      (bad ? reasons[i].find((std::string("'x") += std::to_string(i)) += '\'') !=
                                 std::string::npos
                           : reasons[i].empty());
      if (!ok && wrong++ < 3) ADD_FAILURE() << "row " << i << ": " << ids[i] << " " << reasons[i];
    }
    EXPECT_EQ(wrong, 0u);
    // The input's and the data files' checksums, computed beside the
    // retrieval, made the file with it.
    EXPECT_EQ(nc.global("input_file_1_sha256"), sha256_of(box.file("rows.csv")));
    int count = 0;
    nc_get_att_int(nc.id, NC_GLOBAL, "data_file_count", &count);
    ASSERT_EQ(count, 6);
    for (int i = 1; i <= count && rows == 1; ++i) {
      const std::string key = "data_file_" + std::to_string(i);
      const fs::path name = nc.global(key).value();
      EXPECT_EQ(nc.global(key + "_sha256"),
                sha256_of(name.is_absolute() ? name : box.work() / name))
          << name;
    }
  }
}

// Writes a small granule, runs it and reads back the output's description: global attributes,
// dimensions, each variable's attributes and storage, the two flag tables and the record of the
// data files.
TEST_F(GranuleRun, OutputCarriesCfAttributesFlagTablesAndProvenance) {
  put("small.nc", small_granule());
  const e2e::RunResult r = batch({"-o", "out.nc", "small.nc"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const NcFile nc(box.file("out.nc"));
  EXPECT_EQ(nc.global("Conventions"), "CF-1.10");
  EXPECT_EQ(nc.global("instrument"), "MODIS");
  EXPECT_TRUE(nc.global("title").has_value());
  // rfind with position 0 matches only at the start, so this tests for a prefix; what follows the
  // program's name is left open.
  EXPECT_EQ(nc.global("source")->rfind("retrieve_land_aod_batch ", 0), 0U);
  const std::string history = nc.global("history").value();
  // A search rather than an equality, as the attribute may hold more than the command. The first
  // four arguments are those that batch() puts in front.
  EXPECT_NE(
      history.find("retrieve_land_aod_batch --instrument MODIS --threads 3 -o out.nc small.nc"),
      std::string::npos)
      << history;

  // Dimensions: the input's and the bands, whose coordinate is in um.
  int band_dim = -1;
  std::size_t nband = 0;
  ASSERT_EQ(nc_inq_dimid(nc.id, "band", &band_dim), NC_NOERR);
  nc_inq_dimlen(nc.id, band_dim, &nband);
  EXPECT_EQ(nband, 4U);
  EXPECT_EQ(nc.floats("band"), (std::vector<float>{0.466f, 0.554f, 0.645f, 2.113f}));
  EXPECT_EQ(nc.text(nc.var("band"), "units"), "um");
  EXPECT_EQ(nc.text(nc.var("latitude"), "standard_name"), "latitude");
  EXPECT_EQ(nc.text(nc.var("longitude"), "units"), "degrees_east");

  for (const aod::OutputVariable& v : aod::kOutputVariables) {
    SCOPED_TRACE(std::string(v.name));
    const int id = nc.var(std::string(v.name));
    EXPECT_EQ(nc.text(id, "long_name"), std::string(v.long_name));
    // An absent attribute counts as empty here, so a variable without units in the table may
    // either lack the attribute or carry an empty one. The standard_name check below works alike.
    EXPECT_EQ(nc.text(id, "units").value_or(""), std::string(v.units));
    EXPECT_EQ(nc.text(id, "coordinates"), v.name == "aod553"
                                              ? "latitude longitude radiation_wavelength"
                                              : "latitude longitude");
    EXPECT_EQ(nc.text(id, "standard_name").value_or(""), std::string(v.standard_name));
    nc_type t = NC_NAT;
    int nd = 0;
    nc_inq_var(nc.id, id, nullptr, &t, &nd, nullptr, nullptr);
    EXPECT_EQ(t, v.type == aod::OutputType::int8     ? NC_BYTE
                 : v.type == aod::OutputType::uint32 ? NC_UINT
                                                     : NC_FLOAT);
    // The small granule has the dimensions y and x, so a plain variable has two dimensions and one
    // with bands has three.
    EXPECT_EQ(nd, v.shape == aod::OutputShape::band_and_pixel ? 3 : 2);
    // Physical values have a fill; codes and masks none, so that readers
    // decode them as integers.
    nc_type ft = NC_NAT;
    if (v.type == aod::OutputType::float32) {
      ASSERT_EQ(nc_inq_atttype(nc.id, id, "_FillValue", &ft), NC_NOERR);
      EXPECT_EQ(ft, t);
      double fill = 0.0;
      // The library converts the attribute to double; its stored type is checked separately just
      // above, since it must be that of the variable.
      nc_get_att_double(nc.id, id, "_FillValue", &fill);
      EXPECT_EQ(fill, -9999.0);
    } else {
      EXPECT_EQ(nc_inq_atttype(nc.id, id, "_FillValue", &ft), NC_ENOTATT);
    }
    int storage = 0;
    // Room for the three dimensions a variable with bands has; nc_inq_var_chunking writes one
    // entry per dimension.
    std::size_t chunks[3] = {};
    nc_inq_var_chunking(nc.id, id, &storage, chunks);
    int shuffle = 0, deflate = 0, level = 0;
    nc_inq_var_deflate(nc.id, id, &shuffle, &deflate, &level);
    // Compression in NetCDF-4 works chunk by chunk, so a deflated variable must be chunked. The
    // level and the shuffle setting are read but left open.
    EXPECT_EQ(storage, NC_CHUNKED);
    EXPECT_EQ(deflate, 1);
  }
  // The status flag table is the outcome table.
  const int st = nc.var("status");
  std::size_t nflags = 0;
  nc_inq_attlen(nc.id, st, "flag_values", &nflags);
  // An ASSERT, because the attribute is read into a buffer of this length and then indexed up to
  // kNumOutcomes.
  ASSERT_EQ(nflags, aod::kNumOutcomes);
  std::vector<signed char> flags(nflags);
  nc_get_att_schar(nc.id, st, "flag_values", flags.data());
  std::string meanings;
  // CF pairs the i-th word of flag_meanings with the i-th entry of flag_values. The expected text
  // is therefore built in table order with single blanks, and a reordered attribute fails even if
  // it has the same words.
  for (std::size_t i = 0; i < aod::kNumOutcomes; ++i) {
    EXPECT_EQ(flags[i], static_cast<signed char>(aod::kOutcomes[i].outcome));
    if (i > 0) meanings += ' ';
    meanings += aod::kOutcomes[i].code;
  }
  EXPECT_EQ(nc.text(st, "flag_meanings"), meanings);
  // The quality flags: one mask and one word per flag of the table.
  const int qa = nc.var("qa_flags");
  std::size_t nmasks = 0;
  nc_inq_attlen(nc.id, qa, "flag_masks", &nmasks);
  ASSERT_EQ(nmasks, aod::kNumQaFlags);
  std::vector<unsigned> masks(nmasks);
  nc_get_att_uint(nc.id, qa, "flag_masks", masks.data());
  std::string qa_words;
  for (std::size_t i = 0; i < aod::kNumQaFlags; ++i) {
    // Each entry must be the bit that qa_bit gives for the flag in the same place of the table, so
    // that mask and word stay paired.
    EXPECT_EQ(masks[i], aod::qa_bit(aod::kQaFlags[i].flag));
    if (i > 0) qa_words += ' ';
    qa_words += aod::kQaFlags[i].code;
  }
  EXPECT_EQ(nc.text(qa, "flag_meanings"), qa_words);
  const int at = nc.var("aer_type");
  EXPECT_EQ(nc.text(at, "flag_meanings"), "no_retrieval continental background smoke urban dust");

  // Provenance: every data file, with its size and checksum.
  const aod::DataSet data = aod::load_data_set(box.work(), aod::Instrument::modis);
  int count = 0;
  nc_get_att_int(nc.id, NC_GLOBAL, "data_file_count", &count);
  ASSERT_EQ(static_cast<std::size_t>(count), data.files().size());
  ASSERT_EQ(count, 6);  // four band tables, the map, the urban grid
  // The attribute names count from 1 and files() from 0: data_file_1 describes files()[0]. The
  // order must agree, not just the set of names.
  for (int i = 1; i <= count; ++i) {
    const std::string key = "data_file_" + std::to_string(i);
    const std::string name = nc.global(key).value();
    EXPECT_EQ(name, fs::path(data.files()[static_cast<std::size_t>(i - 1)]).filename().string());
    unsigned long long size = 0;
    nc_get_att_ulonglong(nc.id, NC_GLOBAL, (key + "_size").c_str(), &size);
    // A relative name is looked up in the run's working directory, where the sandbox keeps the
    // data files.
    const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : box.work() / name;
    EXPECT_EQ(size, fs::file_size(p)) << name;
    // The digest is computed afresh from the file on disk by another program, so it does not
    // depend on the code that wrote the attribute.
    EXPECT_EQ(nc.global(key + "_sha256"), sha256_of(p)) << name;
  }
}

// The data files' checksums begin before the input says its instrument,
// for every table there: with both instruments' tables in the data
// directory, the output carries those of the files its data set read, in
// its order, and no other, whether the instrument is given (MODIS) or the
// granule's (the VIIRS demo granule, whose files are not the first ones
// checksummed).
TEST_F(GranuleRun, ChecksumsAreOfTheFilesTheDataSetRead) {
  const fs::path viirs = e2e::shared_demo_data_with_granule("VIIRS");
  for (const auto& entry : fs::directory_iterator(viirs)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("lookup_", 0) == 0 && !fs::exists(box.file(name))) {
      fs::copy_file(entry.path(), box.file(name));
    }
  }
  fs::copy_file(viirs / "granule.nc", box.file("viirs.nc"));
  put("small.nc", small_granule());
  for (const aod::Instrument instrument : {aod::Instrument::modis, aod::Instrument::viirs}) {
    const bool modis = instrument == aod::Instrument::modis;
    SCOPED_TRACE(modis ? "--instrument MODIS" : "the VIIRS granule");
    const std::vector<std::string> args =
        modis ? std::vector<std::string>{"--instrument", "MODIS",  "--threads", "3",
                                         "-o",           "out.nc", "small.nc"}
              : std::vector<std::string>{"--threads", "3", "-o", "out.nc", "viirs.nc"};
    const e2e::RunResult r = box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const aod::DataSet data = aod::load_data_set(box.work(), instrument);
    const NcFile nc(box.file("out.nc"));
    int count = 0;
    nc_get_att_int(nc.id, NC_GLOBAL, "data_file_count", &count);
    ASSERT_EQ(static_cast<std::size_t>(count), data.files().size());
    for (int i = 1; i <= count; ++i) {
      const std::string key = "data_file_" + std::to_string(i);
      const fs::path file = data.files()[static_cast<std::size_t>(i - 1)];
      EXPECT_EQ(nc.global(key), file.filename().string());
      EXPECT_EQ(nc.global(key + "_sha256"), sha256_of(box.work() / file.filename())) << key;
    }
  }
}

// ---------------------------------------------------------------- CF input

// What the program made of each pixel: status and the values it carried.
struct Outcomes {
  // One entry per pixel in file order, as in the two vectors below; the numbers are those of
  // aod::Outcome.
  std::vector<int> status;
  std::vector<float> lat;
  std::vector<float> aod;  // 0.55 um
};
// Copies the values out and closes the file on return, so a test can hold the results without
// keeping the output open.
Outcomes outcomes_of(const fs::path& p) {
  const NcFile nc(p);
  Outcomes o{nc.ints("status"), nc.floats("latitude"), nc.floats("aod553")};
  return o;
}

// Packs the latitudes, runs the granule and compares the output's latitude bit for bit with an
// unpacking done here in double.
TEST_F(GranuleRun, PackedValuesAreUnpackedInDoubleThenRoundedOnce) {
  Granule g = small_granule();
  // Latitude as int16 steps of 7.7e-5 degrees from an offset; the output's
  // latitude is the value the retrieval saw.
  Var& lat = *g.find("latitude");
  const double scale = 7.7e-5;
  const double offset = -9.87654321;
  std::vector<double> stored;
  // The inverse of unpacking, rounded to whole steps. An int16 reaches 32767 * 7.7e-5, about 2.5
  // degrees, on either side of the offset, so the granule's latitudes have to lie that close to
  // it.
  for (const double v : lat.values) stored.push_back(std::nearbyint((v - offset) / scale));
  lat.type = NC_SHORT;
  lat.values = stored;
  lat.atts.push_back(num("scale_factor", NC_DOUBLE, {scale}));
  lat.atts.push_back(num("add_offset", NC_DOUBLE, {offset}));
  put("packed.nc", g);
  ASSERT_EQ(batch({"-o", "out.nc", "packed.nc"}).exit_status, 0);
  const Outcomes o = outcomes_of(box.file("out.nc"));
  bool single_differs = false;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    // The rounded steps no longer give the original latitude, so the expected value is computed
    // from what is stored. Both operations are in double and only the result is rounded to float.
    const auto want = static_cast<float>(stored[i] * scale + offset);
    EXPECT_TRUE(same_bits(o.lat[i], want)) << i << ": " << o.lat[i] << " vs " << want;
    // The same formula with scale and offset already rounded to float. It must differ from want
    // for at least one pixel; otherwise a program that unpacked in single precision would pass as
    // well.
    const float in_single =
        static_cast<float>(stored[i]) * static_cast<float>(scale) + static_cast<float>(offset);
    single_differs = single_differs || !same_bits(in_single, want);
  }
  EXPECT_TRUE(single_differs) << "the case does not tell double from single precision";
  EXPECT_EQ(o.status, std::vector<int>(6, 0));
}

// Fill values, missing values and valid ranges (in stored or unpacked
// units) make a pixel missing_input; the others are retrieved as usual.
TEST_F(GranuleRun, FillValuesAndValidRangesMarkPixelsMissing) {
  // Pixels 0 to 4 are each spoiled once, through a different variable and a different attribute,
  // and pixel 5 stays intact. A rule that is not applied therefore shows at its own index.
  Granule g = small_granule();
  g.find("refw466")->values[0] = -1.0;
  g.find("refw466")->atts.push_back(num("_FillValue", NC_FLOAT, {-1.0}));
  g.find("refw644")->values[1] = -2.0;
  g.find("refw644")->atts.push_back(num("missing_value", NC_FLOAT, {-2.0}));
  // 80 lies above the valid_max of 75 added next, though it is an ordinary number and no fill
  // value.
  g.find("view_zenith")->values[2] = 80.0;
  g.find("view_zenith")->atts.push_back(num("valid_max", NC_FLOAT, {75.0}));
  // A packed 2.1 um reflectance whose valid range is given unpacked.
  Var& r212 = *g.find("refw212");
  r212.type = NC_SHORT;
  // Stores the reflectances in steps of 1e-4, so 0.12 becomes 1200. Taken in stored units, the
  // range 0 to 0.8 would shut out every value from 1 upwards and pixel 5 would come out missing
  // too.
  for (double& v : r212.values) v = std::nearbyint(v / 1e-4);
  r212.values[3] = 9000.0;  // 0.9: outside the unpacked range
  r212.atts.push_back(num("scale_factor", NC_FLOAT, {1e-4}));
  r212.atts.push_back(num("valid_range", NC_FLOAT, {0.0, 0.8}));
  g.find("height_km")->values[4] = -999.0;
  g.find("height_km")->atts.push_back(num("valid_min", NC_FLOAT, {-0.5}));
  put("fills.nc", g);
  ASSERT_EQ(batch({"-o", "out.nc", "fills.nc"}).exit_status, 0);
  const Outcomes o = outcomes_of(box.file("out.nc"));
  const int missing = static_cast<int>(aod::Outcome::missing_input);
  // The last pixel must be retrieved, which shows that a missing neighbour does not spoil it and
  // that its own packed reflectance was accepted.
  EXPECT_EQ(o.status, (std::vector<int>{missing, missing, missing, missing, missing, 0}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(o.aod[i], kFill);
}

// Scalar month and height, and a height in metres, retrieve the same bits
// as full arrays in km.
TEST_F(GranuleRun, ScalarMonthAndHeightAndMetresGiveTheSameResults) {
  Granule g = small_granule();
  // All pixels get one height, since a scalar can stand for the array only if the array is
  // constant.
  for (double& h : g.find("height_km")->values) h = 0.3;
  put("full.nc", g);
  Granule scalars = g;
  *scalars.find("month") = Var{"month", NC_BYTE, {}, {8}, {}, ""};
  *scalars.find("height_km") = Var{"height_km", NC_DOUBLE, {}, {0.3}, {txt("units", "km")}, ""};
  put("scalars.nc", scalars);
  Granule metres = g;
  Var& h = *metres.find("height_km");
  // 300 m in double must end up as the same float as 0.3 km; the comparison below is by bits, so a
  // conversion that rounds differently would fail. Replacing the whole attribute list removes the
  // previous units.
  h.type = NC_DOUBLE;
  for (double& v : h.values) v = 300.0;
  h.atts = {txt("units", "m")};
  put("metres.nc", metres);
  ASSERT_EQ(batch({"-o", "full_out.nc", "full.nc"}).exit_status, 0);
  ASSERT_EQ(batch({"-o", "scalars_out.nc", "scalars.nc"}).exit_status, 0);
  ASSERT_EQ(batch({"-o", "metres_out.nc", "metres.nc"}).exit_status, 0);
  const NcFile full(box.file("full_out.nc"));
  const NcFile sc(box.file("scalars_out.nc"));
  const NcFile m(box.file("metres_out.nc"));
  for (const aod::OutputVariable& v : aod::kOutputVariables) {
    const std::string name(v.name);
    const std::vector<float> want = full.floats(name);
    // Both variants are held against the full-array run for every output variable, so an effect on
    // a lesser output is noticed as well as one on the depth.
    for (const NcFile* f : {&sc, &m}) {
      const std::vector<float> got = f->floats(name);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(same_bits(got[i], want[i])) << name << " " << i;
      }
    }
  }
  // Results that are all fills would also agree bit for bit; this shows that the six pixels were
  // really retrieved.
  EXPECT_EQ(full.ints("status"), std::vector<int>(6, 0));
}

// A month of any number type holding whole numbers gives the results of
// 32-bit integers; one that is not a whole month 1..12 is a bad row, and a
// 64-bit integer that a double cannot hold exactly marks its pixel missing.
TEST_F(GranuleRun, MonthOfEveryNumberTypeThatHoldsIntegers) {
  put("int.nc", small_granule());
  ASSERT_EQ(batch({"-o", "int_out.nc", "int.nc"}).exit_status, 0);
  const NcFile want(box.file("int_out.nc"));
  // Months 13, 0 and -8 are whole but outside 1..12 and give 9, as does 8.5. The value
  // 9007199254740994 is 2^53 + 2, in the range where neighbouring integers share a double, and is
  // expected as 10, not 9.
  const struct {
    const char* name;
    nc_type type;
    bool scalar;
    std::vector<double> months;
    std::vector<int> status;  // 0 ok, 9 bad_row, 10 missing_input
  } cases[] = {
      {"Int64", NC_INT64, false, {8, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0}},
      {"Int64Scalar", NC_INT64, true, {8}, {0, 0, 0, 0, 0, 0}},
      {"UInt64", NC_UINT64, false, {8, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0}},
      {"Double", NC_DOUBLE, false, {8, 8, 8, 8, 8, 8}, {0, 0, 0, 0, 0, 0}},
      {"FloatScalar", NC_FLOAT, true, {8}, {0, 0, 0, 0, 0, 0}},
      {"Int64OutOfRange", NC_INT64, false, {8, 13, 0, -8, 8, 8}, {0, 9, 9, 9, 0, 0}},
      {"DoubleNotWhole", NC_DOUBLE, false, {8, 8.5, 8, 8, 8, 8}, {0, 9, 0, 0, 0, 0}},
      {"Int64BeyondADouble", NC_INT64, false, {8, 9007199254740994.0, 8, 8, 8, 8},
       {0, 10, 0, 0, 0, 0}},
  };
  // Each case changes only the month variable of a fresh granule. The same two file names are
  // reused, which works because the output opened in one round is closed at the end of it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Granule g = small_granule();
    Var& m = *g.find("month");
    m.type = c.type;
    m.values = c.months;
    // A variable without dimensions is a scalar, and its single month then counts for all six
    // pixels.
    if (c.scalar) m.dims.clear();
    put("m.nc", g);
    const e2e::RunResult r = batch({"-q", "-o", "m_out.nc", "m.nc"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const NcFile got(box.file("m_out.nc"));
    const std::vector<int> status = got.ints("status");
    EXPECT_EQ(status, c.status);
    const std::vector<float> a = got.floats("aod553");
    const std::vector<float> b = want.floats("aod553");
    for (std::size_t i = 0; i < a.size(); ++i) {
      // Only retrieved pixels are compared with the reference, where every month is valid; the
      // spoiled ones have no counterpart there.
      if (status[i] == 0) {
        EXPECT_TRUE(same_bits(a[i], b[i])) << i;
      }
    }
  }
}

// The output's format follows its name's extension in any case.
TEST_F(GranuleRun, OutputNameChoosesTheFormatWhateverItsCase) {
  put("in.nc", small_granule());
  // The last three names show that only the full extension counts: .ncx merely begins like it, and
  // outnc has no dot.
  const struct {
    const char* output;
    bool netcdf;
  } cases[] = {{"out.nc", true}, {"out.NC", true},   {"out.Nc", true},
               {"out.csv", false}, {"out.ncx", false}, {"outnc", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_EQ(batch({"-q", "-o", c.output, "in.nc"}).exit_status, 0);
    // Four bytes settle the format: a NetCDF-4 file is an HDF5 file and starts with byte 0x89 and
    // HDF, while the CSV output starts with its header. Checking both rules out a file that is
    // neither.
    const std::string head = box.read(c.output).substr(0, 4);
    EXPECT_EQ(head == "\x89HDF", c.netcdf) << head;
    EXPECT_EQ(head == "id,s", !c.netcdf) << head;
  }
}

// ---------------------------------------------------------------- bad files

struct BadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores, as gtest requires.
  const char* name;
  std::function<void(const fs::path& dir)> make;  // writes dir/in.nc
  std::vector<std::string> message;               // words the one message holds
};

// Applies one edit to a fresh valid granule, so the edit is the only thing wrong with the file. It
// returns void because ASSERT_EQ needs that.
void granule_file(const fs::path& dir, const std::function<void(Granule&)>& edit) {
  Granule g = small_granule();
  edit(g);
  ASSERT_EQ(write_granule(dir / "in.nc", g), NC_NOERR);
}

// A valid granule cut to `fraction` of its bytes.
void truncated(const fs::path& dir, int format, double fraction) {
  Granule g = small_granule();
  g.format = format;
  ASSERT_EQ(write_granule(dir / "in.nc", g), NC_NOERR);
  // The size is scaled in double and cut to whole bytes: a file of 1001 bytes at 0.6 keeps 600.
  fs::resize_file(dir / "in.nc", static_cast<std::uintmax_t>(
                                     static_cast<double>(fs::file_size(dir / "in.nc")) * fraction));
}

// Joins the sandbox fixture with a parameter, so that a bad file can be run through batch() for
// each entry of the table.
class BadGranule : public GranuleRun, public ::testing::WithParamInterface<BadCase> {};

// Runs each bad file twice, once towards a new name and once over an existing file, and demands
// that neither run leaves a trace in the directory.
TEST_P(BadGranule, OneMessageExitOneAndNoOutput) {
  const BadCase& c = GetParam();
  c.make(box.work());
  // Plain text is enough: the run must fail before replacing the file, and the text is compared at
  // the end.
  box.write("old.nc", "an older output\n");
  for (const char* target : {"new.nc", "old.nc"}) {
    SCOPED_TRACE(target);
    const e2e::RunResult r = batch({"-o", target, "in.nc"});
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // No signal ended the program, so the failure was reported by the program itself and was not a
    // crash.
    EXPECT_EQ(r.term_signal, 0);
    // Counting line ends counts messages: exactly one, which must name the input and hold all
    // words of the case.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("in.nc"), std::string::npos) << r.err;
    for (const std::string& w : c.message) EXPECT_NE(r.err.find(w), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_FALSE(box.exists("new.nc"));
  EXPECT_EQ(box.read("old.nc"), "an older output\n");
  for (const auto& e : fs::directory_iterator(box.work())) {
    // The message alone does not show that the run tidied up, so the directory is searched for
    // names with the marker of a temporary file.
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// Each entry makes in.nc and lists words that must all occur in the message. TextFileNamedNc has
// no NetCDF signature, and the message expected for it speaks of missing columns: despite its name
// the file is read as CSV.
const BadCase kBadCases[] = {
    {"MissingVariable",
     [](const fs::path& d) { granule_file(d, [](Granule& g) { g.erase("view_azimuth"); }); },
     {"no variable 'view_azimuth'"}},
    {"MismatchedDimensions",
     [](const fs::path& d) {
       // The variable moves to (x, z), with 3 * 3 = 9 values to fill that shape. The file is thus
       // sound in itself and only disagrees with the other variables.
       granule_file(d, [](Granule& g) {
         g.dims.emplace_back("z", 3);
         Var& v = *g.find("solar_zenith");
         v.dims = {"x", "z"};
         v.values.resize(9, 30.0);
       });
     },
     {"'solar_zenith'", "dimensions (x, z)", "(y, x)"}},
    {"WrongRank",
     [](const fs::path& d) {
       // Three values fill the single dimension x, so the rank is the only thing wrong.
       granule_file(d, [](Granule& g) {
         Var& v = *g.find("refw644");
         v.dims = {"x"};
         v.values.resize(3);
       });
     },
     {"'refw644'", "dimensions (x)"}},
    {"NotNetcdf",
     [](const fs::path& d) { e2e::write_file(d / "in.nc", "\x89HDF\r\n\x1a\ngarbage"); },
     {"cannot be read as NetCDF"}},
    {"ClassicSignatureThenGarbage",
     [](const fs::path& d) { e2e::write_file(d / "in.nc", std::string("CDF\x01", 4) + "garbage"); },
     {"header", "truncated"}},
    {"TextFileNamedNc",
     [](const fs::path& d) { e2e::write_file(d / "in.nc", "hello\n"); },
     {"missing columns refw466"}},
    {"TruncatedClassic", [](const fs::path& d) { truncated(d, kClassicFormat, 0.6); }, {"in.nc"}},
    {"TruncatedNetcdf4", [](const fs::path& d) { truncated(d, NC_NETCDF4, 0.6); }, {"in.nc"}},
    {"WrongUnitsForAnAngle",
     [](const fs::path& d) {
       granule_file(d,
                    [](Granule& g) { g.find("solar_zenith")->atts = {txt("units", "radians")}; });
     },
     {"'solar_zenith'", "'radians'"}},
    {"WrongUnitsForTheHeight",
     [](const fs::path& d) {
       granule_file(d, [](Granule& g) { g.find("height_km")->atts = {txt("units", "feet")}; });
     },
     {"'height_km'", "km or m"}},
    {"ReflectanceInPercent",
     [](const fs::path& d) {
       granule_file(d, [](Granule& g) { g.find("refw212")->atts = {txt("units", "%")}; });
     },
     {"'refw212'"}},
    // Well-formed files with hostile content.
    {"TextVariable",
     [](const fs::path& d) {
       granule_file(d, [](Granule& g) {
         // The dimension has the length of the text, six characters, so the file can be written
         // and the fault is the type alone.
         g.dims.emplace_back("len", 6);
         *g.find("refw466") = Var{"refw466", NC_CHAR, {"len"}, {}, {}, "abcdef"};
       });
     },
     {"'refw466'", "text"}},
    {"ZeroLengthDimension",
     [](const fs::path& d) {
       // The values are cleared along with the dimension, so that the data written match a shape
       // with no elements.
       granule_file(d, [](Granule& g) {
         g.dims[0].second = 0;
         for (Var& v : g.vars) v.values.clear();
       });
     },
     {"length 0"}},
    {"ScaleFactorZero",
     [](const fs::path& d) {
       granule_file(d, [](Granule& g) {
         g.find("refw466")->atts.push_back(num("scale_factor", NC_FLOAT, {0.0}));
       });
     },
     {"'refw466'", "scale_factor"}},
    {"ScaleFactorNaN",
     [](const fs::path& d) {
       // Zero and NaN are separate cases because a test for equality with zero does not catch NaN,
       // which compares unequal to everything.
       granule_file(d, [](Granule& g) {
         g.find("refw466")->atts.push_back(num("scale_factor", NC_DOUBLE, {std::nan("")}));
       });
     },
     {"'refw466'", "scale_factor"}},
    {"ScaleFactorText",
     [](const fs::path& d) {
       granule_file(
           d, [](Granule& g) { g.find("refw644")->atts.push_back(txt("scale_factor", "0.01")); });
     },
     {"'refw644'", "scale_factor", "not a number"}},
    {"MissingValueText",
     [](const fs::path& d) {
       granule_file(
           d, [](Granule& g) { g.find("latitude")->atts.push_back(txt("missing_value", "none")); });
     },
     {"'latitude'", "missing_value", "not a number"}},
    {"HugeDimensionInASmallFile",
     [](const fs::path& d) {
       granule_file(d, [](Granule& g) {
         // 1U << 31 is 2147483648, the number the message must quote. No values are written, so
         // the file stays small while declaring far more than it can hold; the reader has to
         // notice this before it makes room for them.
         g.dims = {{"y", 1U << 31}};
         for (Var& v : g.vars) {
           v.dims = {"y"};
           v.values.clear();
         }
       });
     },
     {"declares 2147483648 values", "truncated or damaged"}},
};

// Runs the table with each case's own name in place of an index, so a failure can be told from the
// test's name.
INSTANTIATE_TEST_SUITE_P(Cases, BadGranule, ::testing::ValuesIn(kBadCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The library keeps a _FillValue to the variable's own type, so no granule
// reaches the program with one of another type.
TEST(GranuleFiles, FillValueOfAnotherTypeCannotBeWritten) {
  e2e::Sandbox box;
  Granule g = small_granule();
  g.find("refw466")->atts.push_back(num("_FillValue", NC_DOUBLE, {-1.0}));
  EXPECT_NE(write_granule(box.file("in.nc"), g), NC_NOERR);
}

// The output table's test of the single-pixel row's f7.4 fields agrees with
// the formatter itself: every float near the bounds of two integer digits
// (positive) and one (negative), and a sweep over all exponents.
TEST(OutputVariables, RowFieldTestAgreesWithTheFormatter) {
  // Compares shown_in_row with the formatter's own verdict: stars mean that the number did not fit
  // in seven characters with four decimals.
  const auto agree = [](float v) {
    const bool stars = aod::text::fixed_real(v, 7, 4).find('*') != std::string::npos;
    return aod::shown_in_row(v) == !stars;
  };
  // 99.9999 fills the seven characters, and a value that rounds to 100.0000 needs eight; likewise
  // -9.9999 fits and -10.0000 does not. The bounds thus lie where rounding tips over, next to
  // these centres. The opposite signs and zero are checked as well.
  for (const float centre : {99.99995f, -9.99995f, 9.99995f, -99.99995f, 0.0f}) {
    float v = centre;
    // Goes 200000 floats down from the centre, so that the 400000 steps up in the next loop cover
    // both sides of it evenly.
    for (int i = 0; i < 200000; ++i) v = std::nextafter(v, -INFINITY);
    for (int i = 0; i < 400000; ++i, v = std::nextafter(v, INFINITY)) {
      ASSERT_TRUE(agree(v)) << v;
    }
  }
  // The limit stops one step short of the top, so adding 4099 cannot wrap the 32-bit counter back
  // to the start, which would make the loop endless. The sweep also passes through infinities and
  // NaNs.
  for (std::uint32_t bits = 0; bits < 0xFFFFFFFFu - 4099; bits += 4099) {
    const float v = std::bit_cast<float>(bits);
    ASSERT_TRUE(agree(v)) << v;
  }
}

TEST(GranuleFiles, FormatIsKnownByItsFirstBytes) {
  using aod::pipeline::has_netcdf_signature;
  auto sig = [](std::string_view s) {
    return has_netcdf_signature(std::span<const char>(s.data(), s.size()));
  };
  EXPECT_TRUE(sig(std::string_view("CDF\x01", 4)));
  EXPECT_TRUE(sig(std::string_view("CDF\x02", 4)));
  EXPECT_TRUE(sig(std::string_view("CDF\x05", 4)));
  EXPECT_TRUE(sig("\x89HDF\r\n\x1a\n"));
  EXPECT_FALSE(sig(std::string_view("CDF\x03", 4)));
  EXPECT_FALSE(sig("refw466,refw644"));
  EXPECT_FALSE(sig("\x89HDF\r\n\x1a"));
  EXPECT_FALSE(sig(""));
}

// ---------------------------------------------------------------- demo granule

// The demo granule's reflectances were simulated by the forward model at
// aod553_true: both procedures occur, the smoke, background and dust
// regions of the map select their models, and the retrieval finds the
// truth up to the 16-bit packing of the reflectances.
TEST_F(GranuleRun, DemoGranuleRetrievesItsTruth) {
  ASSERT_EQ(batch({"-o", "out.nc", "granule.nc"}).exit_status, 0);
  const NcFile out(box.file("out.nc"));
  const NcFile in(box.file("granule.nc"));
  const std::vector<int> status = out.ints("status");
  const std::vector<int> iproce = out.ints("iproce");
  const std::vector<int> model = out.ints("aer_type");
  const std::vector<float> aod = out.floats("aod");
  const std::vector<float> eta = out.floats("eta");
  const std::vector<float> truth = in.floats("aod553_true");
  const std::vector<float> eta_truth = in.floats("eta_true");
  const std::size_t n = status.size();
  std::map<int, int> paths;
  std::map<int, int> models;
  std::vector<float> err;
  std::size_t exact_weight_close = 0;
  std::size_t exact_weight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A fill in the truth marks a pixel that must not be retrieved. It is left out of the error
    // statistics, where the fill would count as a huge error.
    if (truth[i] == kFill) {
      EXPECT_NE(status[i], 0) << "pixel " << i << " has no truth but was retrieved";
      continue;
    }
    ASSERT_EQ(status[i], 0) << "pixel " << i;
    ++paths[iproce[i]];
    ++models[model[i]];
    // n + i picks the second band, near 0.55 um, the one that aod553_true refers to.
    const float e = std::fabs(aod[n + i] - truth[i]);
    err.push_back(e);
    // Pixels of procedure 2 count as they are, those of procedure 1 only if the retrieved eta
    // equals the true one exactly. For the others the error includes that of the weight, so the
    // tight bound does not apply.
    if (iproce[i] == 2 || eta[i] == eta_truth[i]) {
      ++exact_weight;
      if (e < 2e-3f) ++exact_weight_close;
    }
  }
  // These counts make sure that both procedures and the three models really occur, as the error
  // bounds below could also be met by pixels of one kind.
  EXPECT_GT(paths[1], 1000);
  EXPECT_GT(paths[2], 1000);
  EXPECT_GT(models[3], 1000);  // smoke
  EXPECT_GT(models[2], 1000);  // background
  EXPECT_GT(models[1], 1000);  // continental, procedure 2
  // More than nine tenths of the pixels must have a truth. This also keeps err from being empty
  // before it is indexed.
  ASSERT_GT(err.size(), n * 9 / 10);
  // Sorting turns the two lookups below into the median and the 95th percentile: with 1000 errors
  // they read entries 500 and 950.
  std::sort(err.begin(), err.end());
  EXPECT_LT(err[err.size() / 2], 1e-3f);
  EXPECT_LT(err[err.size() * 95 / 100], 2e-2f);
  // Where the weight was found again, only the packing separates the depth
  // from its truth.
  EXPECT_GT(exact_weight, err.size() * 9 / 10);
  // Allows a few outliers: of 1000 such pixels, at least 991 must lie within 2e-3 of the truth.
  EXPECT_GT(exact_weight_close, exact_weight * 99 / 100);
}

}  // namespace
