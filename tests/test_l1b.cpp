// A sensor's L1B granule through the batch program and the readers: the
// demo granule in VIIRS (NetCDF-4) and MODIS (HDF4) layouts retrieved pixel
// for pixel as its truth file's inputs, the screening statuses and the
// cloud flag, CSV output and --explain, and one table of bad and hostile
// files.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "core/qa_flags.h"
#include "driver/outcome.h"
#include "e2e_harness.h"
#include "granule/granule_reader.h"
#include "l1b_netcdf_edit.h"
#include "sensors/l1b_scene.h"
#include "sensors/product_file.h"
#include "sensors/scan_times.h"

namespace {

namespace fs = std::filesystem;
using aod::kFill;

// The demo data of an instrument with its granule and L1B files.
const fs::path& demo(const std::string& instrument) {
  return e2e::shared_demo_data_with_granule(instrument);
}

using e2e::product_file;
using l1b_netcdf::edit_variable;
using l1b_netcdf::set_global_text;

using e2e::Products;
// L1bBadFiles picks its products by position, entry 0 for VIIRS and entry 1 for MODIS, so the
// order here must stay as it is.
const Products kProducts[] = {e2e::kViirsProducts, e2e::kModisProducts};

// Owns one netCDF id from construction to destruction. Copying is deleted because two holders
// would close the same id twice.
class NcFile {
 public:
  explicit NcFile(const fs::path& p) : path_(p.string()) {
    // A throw here leaves the object unconstructed, so the destructor does not run and nc_close is
    // not called on an id that was never opened.
    if (nc_open(path_.c_str(), NC_NOWRITE, &id_) != NC_NOERR) {
      throw std::runtime_error("cannot open " + path_);
    }
  }
  ~NcFile() { nc_close(id_); }
  NcFile(const NcFile&) = delete;
  NcFile& operator=(const NcFile&) = delete;
  // Reads a root-group variable of whatever rank into one flat vector in file order, last
  // dimension fastest, letting the library convert the stored type to float. Scale factors and
  // fill values are not applied. A missing name throws, so a test cannot go on with an empty
  // vector.
  std::vector<float> floats(const char* name) const {
    int v = -1;
    if (nc_inq_varid(id_, name, &v) != NC_NOERR) throw std::runtime_error(path_ + ": no " + name);
    int nd = 0;
    int dims[NC_MAX_VAR_DIMS];
    nc_inq_var(id_, v, nullptr, nullptr, &nd, dims, nullptr);
    // Starting from 1 gives a scalar variable, which has no dimensions, its one value.
    std::size_t n = 1;
    for (int d = 0; d < nd; ++d) {
      std::size_t len = 0;
      nc_inq_dimlen(id_, dims[d], &len);
      n *= len;
    }
    std::vector<float> out(n);
    nc_get_var_float(id_, v, out.data());
    return out;
  }
  // Returns a global text attribute, or an empty string if the file has none; a search in the
  // result then fails the test instead of throwing.
  std::string text(const char* name) const {
    std::size_t len = 0;
    if (nc_inq_attlen(id_, NC_GLOBAL, name, &len) != NC_NOERR) return {};
    // The attribute length counts no terminating null, so the string is sized to it exactly and
    // filled in place.
    std::string s(len, '\0');
    nc_get_att_text(id_, NC_GLOBAL, name, s.data());
    return s;
  }

 private:
  std::string path_;
  int id_ = -1;
};

// Stricter than == in that 0.0 and -0.0 differ, and looser in that a NaN equals a NaN of the same
// bits. "Bit for bit" in the tests below rests on this.
bool same_bits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Runs each test once per instrument on a private copy of its demo files. obs, geo and mask are
// bare file names, which serve both as program arguments and, through box.file, as paths for the
// library.
class L1bRun : public ::testing::TestWithParam<Products> {
 protected:
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(demo(GetParam().instrument))) {
      fs::copy_file(e.path(), box.file(e.path().filename().string()));
    }
    // The names are looked up in the sandbox's work directory, so this has to follow the copy
    // above.
    obs = product_file(box.work(), GetParam().obs);
    geo = product_file(box.work(), GetParam().geo);
    mask = product_file(box.work(), GetParam().mask);
  }
  // Puts the instrument and a thread count of 3 ahead of the caller's arguments. Quiet mode is
  // left to the caller, because some tests count the lines on the error stream.
  e2e::RunResult batch(std::vector<std::string> args) const {
    args.insert(args.begin(), {"--instrument", GetParam().instrument, "--threads", "3"});
    return box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
  }
  e2e::Sandbox box;
  std::string obs, geo, mask;
};

// The closed loop: the L1B files, in either order, retrieve to the same
// bits as the inputs the truth file says a reader must hand over, and
// every pixel gets the screening status the truth file gives it; against
// the simulated optical depth the figures are those of a retrieval up to
// the packing (angles in hundredths of a degree, heights in metres).
TEST_P(L1bRun, DemoFilesRetrieveAsTheirTruthInputs) {
  // The geolocation file comes first here and the observation file first in the tests below, which
  // covers both orders.
  ASSERT_EQ(batch({"-o", "l1b.nc", geo, obs, "--cloud-mask", mask}).exit_status, 0)
      << box.read("../stderr.txt");
  // The truth file goes in as an ordinary granule with no mask, so its run knows nothing of the
  // screening. That is why the two outputs are compared only at pixels whose expected status is 0.
  ASSERT_EQ(batch({"-o", "truth.nc", "l1b_truth.nc"}).exit_status, 0);
  const NcFile l1b(box.file("l1b.nc"));
  const NcFile truth_out(box.file("truth.nc"));
  const NcFile truth(box.file("l1b_truth.nc"));
  const std::vector<float> status = l1b.floats("status");
  const std::vector<float> expected = truth.floats("l1b_status");
  const std::size_t n = status.size();
  ASSERT_EQ(expected.size(), n);
  std::map<int, std::size_t> by_status;
  // A fatal check, since the comparisons below use the expected status to select pixels and mean
  // little once the two disagree.
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(status[i], expected[i]) << "pixel " << i;
    ++by_status[static_cast<int>(status[i])];
  }
  // Guards against a demo granule that no longer exercises a status: each of these four must occur
  // at more than 10 pixels, or the equality above would prove nothing about it.
  for (const aod::Outcome o :
       {aod::Outcome::ok, aod::Outcome::missing_input, aod::Outcome::not_land,
        aod::Outcome::cloudy}) {
    EXPECT_GT(by_status[static_cast<int>(o)], 10U) << aod::outcome_code(o);
  }
  for (const char* v : {"aod553", "eta", "aod", "aodf", "rhosfc", "err644", "masscon", "qa_flags"}) {
    SCOPED_TRACE(v);
    const std::vector<float> a = l1b.floats(v);
    const std::vector<float> b = truth_out.floats(v);
    ASSERT_EQ(a.size(), b.size());
    std::size_t differ = 0;
    // A variable with a value per band holds several planes of n values, and i % n finds the
    // pixel: value n + 5 belongs to pixel 5. This relies on the pixel dimensions being the last
    // ones. Differences are counted, not reported singly, to keep a failure to one message.
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (expected[i % n] == 0.0f && !same_bits(a[i], b[i])) ++differ;
    }
    EXPECT_EQ(differ, 0U);
  }
  // The output names the input granule.
  const std::string inputs = l1b.text("input_file");
  EXPECT_NE(inputs.find(obs), std::string::npos) << inputs;
  EXPECT_NE(inputs.find(mask), std::string::npos) << inputs;

  const std::vector<float> aod = l1b.floats("aod553");
  const std::vector<float> tau = truth.floats("aod553_true");
  std::vector<float> err;
  // Errors are collected only where a retrieval was made and the truth has a value; a fill on the
  // truth side would otherwise count as a huge error.
  for (std::size_t i = 0; i < n; ++i) {
    if (status[i] == 0.0f && tau[i] != kFill) err.push_back(std::fabs(aod[i] - tau[i]));
  }
  // More than nine tenths of all pixels must contribute, so the error limits below cannot be met
  // by a small, easy remainder. It also makes the indexing below valid, as err is then not empty.
  ASSERT_GT(err.size(), n * 9 / 10);
  std::sort(err.begin(), err.end());
  // The median and the 95th percentile of the sorted errors: with 1000 errors, elements 500 and
  // 950. Multiplying before dividing keeps the integer index from collapsing to 0.
  EXPECT_LT(err[err.size() / 2], 1e-3f);
  EXPECT_LT(err[err.size() * 95 / 100], 2e-2f);
}

// The reader in the library hands over the truth file's inputs bit for bit,
// whatever the block of lines, and its statuses.
TEST_P(L1bRun, ReaderHandsOverTheTruthInputs) {
  const aod::sensors::L1bScene scene({box.file(obs).string(), box.file(geo).string()},
                                     box.file(mask).string());
  const aod::granule::GranuleReader truth(box.file("l1b_truth.nc").string());
  ASSERT_EQ(scene.rows(), truth.rows());
  ASSERT_EQ(scene.row_pixels(), truth.row_pixels());
  EXPECT_EQ(scene.month(), 9);
  const std::vector<float> expected = NcFile(box.file("l1b_truth.nc")).floats("l1b_status");
  const std::size_t w = scene.row_pixels();
  // For the 320 lines of the demo granule, blocks of 7 and 37 leave short last blocks of 5 and 24
  // lines, while the third size reads everything at once. The results must not depend on where a
  // block begins.
  for (const std::size_t block : {std::size_t{7}, std::size_t{37}, scene.rows()}) {
    SCOPED_TRACE(block);
    std::size_t differ = 0;
    for (std::size_t first = 0; first < scene.rows(); first += block) {
      const std::size_t count = std::min(block, scene.rows() - first);
      std::vector<aod::PixelInput> a(count * w), b(count * w);
      std::vector<std::uint8_t> sa(a.size()), sb(b.size());
      scene.read_rows(first, count, a, sa);
      truth.read_rows(first, count, b, sb);
      for (std::size_t i = 0; i < a.size(); ++i) {
        const float want = expected[first * w + i];
        // A screening code of 0 means the pixel goes on to retrieval. Other codes are the reader's
        // own and have to be translated to an Outcome before they compare with the file's status
        // numbers.
        const float got = sa[i] == 0 ? 0.0f
                                     : static_cast<float>(aod::granule::screened_outcome(sa[i]));
        if (got != want) ++differ;
        // Only the status counts for a screened pixel; its input fields are not compared.
        if (sa[i] != 0) continue;
        const aod::PixelInput& p = a[i];
        const aod::PixelInput& q = b[i];
        if (!(same_bits(p.refw466, q.refw466) && same_bits(p.refw644, q.refw644) &&
              same_bits(p.refw212, q.refw212) && same_bits(p.solar_zenith, q.solar_zenith) &&
              same_bits(p.solar_azimuth, q.solar_azimuth) &&
              same_bits(p.view_zenith, q.view_zenith) &&
              same_bits(p.view_azimuth, q.view_azimuth) &&
              same_bits(p.longitude, q.longitude) && same_bits(p.latitude, q.latitude) &&
              same_bits(p.height_km, q.height_km) && p.month == q.month)) {
          ++differ;
        }
      }
    }
    EXPECT_EQ(differ, 0U);
  }
}

// Without a cloud mask: one warning, the cloudy pixels are retrieved, and
// every pixel carries not_cloud_screened.
TEST_P(L1bRun, WithoutCloudMaskEveryPixelIsFlagged) {
  // Even with -q the missing mask must be reported, and as the only line on the error stream.
  const e2e::RunResult r = batch({"-q", "-o", "out.nc", obs, geo});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(e2e::split_lines(r.err).size(), 1U) << r.err;
  EXPECT_NE(r.err.find("warning: no cloud mask given"), std::string::npos) << r.err;
  const NcFile out(box.file("out.nc"));
  const std::vector<float> status = out.floats("status");
  const std::vector<float> qa = out.floats("qa_flags");
  const std::vector<float> expected = NcFile(box.file("l1b_truth.nc")).floats("l1b_status");
  // The flags were read as floats, which hold integers exactly up to 2 to the 24th, so they are
  // turned back into an unsigned integer before the bit is tested.
  const auto bit = static_cast<std::uint32_t>(aod::qa_bit(aod::QaFlag::not_cloud_screened));
  std::size_t unflagged = 0;
  for (std::size_t i = 0; i < status.size(); ++i) {
    if ((static_cast<std::uint32_t>(qa[i]) & bit) == 0) ++unflagged;
    EXPECT_NE(status[i], static_cast<float>(aod::Outcome::cloudy));
    // Only the cloud mask's verdict changes.
    if (expected[i] != static_cast<float>(aod::Outcome::cloudy)) {
      EXPECT_EQ(status[i], expected[i]) << i;
    }
  }
  EXPECT_EQ(unflagged, 0U);
}

// Tables of the other instrument are refused as such, in one line: no word
// of the cloud mask, which is beside the point of a run that cannot start.
TEST_P(L1bRun, TablesOfTheOtherInstrumentAreNamedAsSuch) {
  const std::string other = std::string(GetParam().instrument) == "MODIS" ? "VIIRS" : "MODIS";
  const fs::path data = demo(other);
  // The L1B files are those of the test's own instrument and only --data points elsewhere. No mask
  // and no -q are given, so the single line required below shows that the tables are refused
  // before the mask warning would be printed.
  const e2e::RunResult r = batch({"--data", data.string(), "-o", "out.nc", obs, geo});
  EXPECT_EQ(r.exit_status, 1);
  ASSERT_EQ(e2e::split_lines(r.err).size(), 1U) << r.err;
  // The two searches stop short of the full table file name and pick up after it, so the test does
  // not fix which table file is named.
  EXPECT_NE(r.err.find(data.string() + " holds the " + other + " tables (lookup_land_w"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("), not " + std::string(GetParam().instrument) + "'s"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(box.file("out.nc")));
}

// The CSV output carries the statuses of the NetCDF output; --explain
// traces a retrieved pixel and names the status of a screened one.
TEST_P(L1bRun, CsvOutputAndExplainWork) {
  ASSERT_EQ(batch({"-q", "-o", "out.csv", obs, geo, "--cloud-mask", mask}).exit_status, 0);
  const std::vector<std::string> rows = e2e::split_lines(box.read("out.csv"));
  const std::vector<float> expected = NcFile(box.file("l1b_truth.nc")).floats("l1b_status");
  // One line per pixel plus the header, which is why pixel i is found at rows[i + 1].
  ASSERT_EQ(rows.size(), expected.size() + 1);
  std::size_t differ = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::string& row = rows[i + 1];
    // Cuts out the second field, the text between the first two commas. In "12,abc,7" the commas
    // are at 2 and 6, so the code has 6 - 2 - 1 = 3 characters.
    const std::size_t a = row.find(',');
    const std::string code = row.substr(a + 1, row.find(',', a + 1) - a - 1);
    const auto o = static_cast<aod::Outcome>(static_cast<int>(expected[i]));
    if (code != aod::outcome_code(o)) ++differ;
  }
  EXPECT_EQ(differ, 0U);

  std::size_t ok_pixel = 0;
  std::size_t water_pixel = 0;
  // Walking backwards leaves the lowest matching index in each variable. The decrement inside the
  // condition lets the unsigned index reach 0 without wrapping round in the body.
  for (std::size_t i = expected.size(); i-- > 0;) {
    if (expected[i] == 0.0f) ok_pixel = i;
    if (expected[i] == static_cast<float>(aod::Outcome::not_land)) water_pixel = i;
  }
  // Pixels per line of the demo granule, needed to turn a flat index into the "row,column" of
  // --explain: index 700 becomes "2,188".
  const std::size_t w = 256;
  const std::string ok_id = std::to_string(ok_pixel / w) + "," + std::to_string(ok_pixel % w);
  const e2e::RunResult good = batch({"--explain", ok_id, obs, geo, "--cloud-mask", mask});
  EXPECT_EQ(good.exit_status, 0) << good.err;
  EXPECT_NE(good.out.find("\"outcome\""), std::string::npos) << good.out.substr(0, 200);
  const std::string water_id =
      std::to_string(water_pixel / w) + "," + std::to_string(water_pixel % w);
  const e2e::RunResult water = batch({"--explain", water_id, obs, geo, "--cloud-mask", mask});
  // Nothing was retrieved, so there is no trace: the status goes to the error stream, standard
  // output stays empty and the exit status is 1.
  EXPECT_EQ(water.exit_status, 1);
  EXPECT_NE(water.err.find("status not_land"), std::string::npos) << water.err;
  EXPECT_EQ(water.out, "");
}

// The instrument's name becomes the suffix of each test's name. GoogleTest accepts only letters,
// digits and underscores there, and the suffixes must be unique.
INSTANTIATE_TEST_SUITE_P(Instruments, L1bRun, ::testing::ValuesIn(kProducts),
                         [](const auto& param_info) { return std::string(param_info.param.instrument); });

// ---------------------------------------------------------------- bad files

// An observation file of the demo granule's time and shape with the
// 0.488 and 0.672 um bands only.
void write_obs_without_m11(const fs::path& path) {
  // The function returns void because a fatal gtest assertion returns from the function it stands
  // in. The caller carries on after such a return.
  int id = -1;
  ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id), NC_NOERR);
  const std::string start = "2023-09-15T08:30:00.000Z";
  nc_put_att_text(id, NC_GLOBAL, "time_coverage_start", start.size(), start.data());
  int dims[2];
  // The shape equals that of the demo geolocation file, so the absent band is the fault to be
  // found and not a mismatch of sizes.
  nc_def_dim(id, "number_of_lines", 320, &dims[0]);
  nc_def_dim(id, "number_of_pixels", 256, &dims[1]);
  int g = -1;
  ASSERT_EQ(nc_def_grp(id, "observation_data", &g), NC_NOERR);
  const std::vector<std::uint16_t> values(320 * 256, 1000);
  for (const char* band : {"M03", "M05"}) {
    int v = -1;
    ASSERT_EQ(nc_def_var(g, band, NC_USHORT, 2, dims, &v), NC_NOERR);
    ASSERT_EQ(nc_def_var_deflate(g, v, 0, 1, 1), NC_NOERR);
    const float scale = 2e-5f;
    nc_put_att_float(g, v, "scale_factor", NC_FLOAT, 1, &scale);
    // Writing data between definitions is allowed in a netCDF-4 file: the library leaves and
    // re-enters define mode itself, so the second pass can define its variable without further
    // calls.
    ASSERT_EQ(nc_put_var_ushort(g, v, values.data()), NC_NOERR);
  }
  ASSERT_EQ(nc_close(id), NC_NOERR);
}
// Keeps the first half, so the file still begins as its format does while later contents are gone.
void truncate_file(const fs::path& path) {
  fs::resize_file(path, fs::file_size(path) / 2);
}

// Each bad or hostile set of files: exit 1, one line naming the file and
// what is wrong, no output file.
TEST(L1bBadFiles, OneMessageNamingTheFileAndNoOutput) {
  // One row of the table. make runs in a fresh sandbox after the demo files are copied there, may
  // alter them, and returns names relative to that directory, where the program is run.
  struct Case {
    const char* what;
    const char* instrument;  // whose demo files
    // Builds the case in `dir` and returns the arguments after
    // --instrument and -o.
    std::function<std::vector<std::string>(const fs::path& dir, const Products& p)> make;
    std::string named;    // a file the message must name ("" : none asked)
    std::string message;  // what it must say
  };
  // The makers capture this lambda by reference, so it must be declared before the table and
  // outlive it.
  const auto name = [](const fs::path& dir, const char* product) {
    return product_file(dir, product);
  };
  const std::vector<Case> cases{
      {"swapped roles: the geolocation file given as the cloud mask", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         return std::vector<std::string>{name(d, p.obs), name(d, p.mask), "--cloud-mask",
                                         name(d, p.geo)};
       },
       "VNP03MOD", "given as the cloud mask, but it is a geolocation file"},
      {"two observation files", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         // The copy's name has no product prefix, so its role has to come from what the file
         // contains.
         fs::copy_file(d / name(d, p.obs), d / "copy_of_obs.nc");
         return std::vector<std::string>{name(d, p.obs), "copy_of_obs.nc"};
       },
       "copy_of_obs.nc", "are both an observation file"},
      {"no geolocation file", "MODIS",
       [&](const fs::path& d, const Products& p) {
         return std::vector<std::string>{name(d, p.obs), "--cloud-mask", name(d, p.mask)};
       },
       "MOD021KM", "no geolocation file"},
      {"mismatched granules", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         // The attribute and the file name are moved to 08:36 together, so the file agrees with
         // itself and differs only from the observation file's 08:30.
         set_global_text(d / name(d, p.geo), "time_coverage_start", "2023-09-15T08:36:00.000Z");
         fs::rename(d / name(d, p.geo), d / "VNP03MOD.A2023258.0836.002.2023258113000.nc");
         return std::vector<std::string>{name(d, p.obs),
                                         "VNP03MOD.A2023258.0836.002.2023258113000.nc"};
       },
       "VNP03MOD", "are of different granules"},
      {"a cloud mask of another granule", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         // Same time of day, one day later: comparing the clock time alone would accept this mask.
         set_global_text(d / name(d, p.mask), "time_coverage_start", "2023-09-16T08:30:00.000Z");
         fs::rename(d / name(d, p.mask), d / "next_day_mask.nc");
         return std::vector<std::string>{name(d, p.obs), name(d, p.geo), "--cloud-mask",
                                         "next_day_mask.nc"};
       },
       "next_day_mask.nc", "are of different granules"},
      {"a missing band", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         // The intact demo observation file stays in the directory beside this one. The distinct
         // last number in the name lets the test check that the message means the file passed in.
         write_obs_without_m11(d / "VNP02MOD.A2023258.0830.002.2023258999999.nc");
         return std::vector<std::string>{"VNP02MOD.A2023258.0830.002.2023258999999.nc",
                                         name(d, p.geo)};
       },
       "2023258999999", "no variable observation_data/M11"},
      {"a wrong scale type", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         // The attribute is replaced by text that looks like a number. The reader has to refuse it
         // by its type, not parse it.
         edit_variable(d / name(d, p.geo), "geolocation_data", "solar_zenith", [](int g, int v) {
           ASSERT_EQ(nc_del_att(g, v, "scale_factor"), NC_NOERR);
           ASSERT_EQ(nc_put_att_text(g, v, "scale_factor", 4, "0.01"), NC_NOERR);
         });
         return std::vector<std::string>{name(d, p.obs), name(d, p.geo)};
       },
       "VNP03MOD", "scale_factor is text"},
      {"a truncated observation file", "VIIRS",
       [&](const fs::path& d, const Products& p) {
         truncate_file(d / name(d, p.obs));
         return std::vector<std::string>{name(d, p.obs), name(d, p.geo)};
       },
       "VNP02MOD", ""},
      {"a truncated MODIS observation file", "MODIS",
       [&](const fs::path& d, const Products& p) {
         truncate_file(d / name(d, p.obs));
         return std::vector<std::string>{name(d, p.obs), name(d, p.geo)};
       },
       "MOD021KM", ""},
      {"files of another instrument than asked", "MODIS",
       [&](const fs::path& d, const Products& p) {
         // The only case that returns its own --instrument, which keeps the loop below from adding
         // the one that matches the files.
         return std::vector<std::string>{"--instrument", "VIIRS", name(d, p.obs), name(d, p.geo)};
       },
       "MOD021KM", "is a MODIS L1B file, but the instrument asked for is VIIRS"},
      {"a text file among the L1B files", "MODIS",
       [&](const fs::path& d, const Products& p) {
         // The temporary stream is destroyed at the end of this statement, so the text is on disk
         // before the program starts.
         std::ofstream(d / "notes.txt") << "not a granule\n";
         return std::vector<std::string>{name(d, p.obs), "notes.txt"};
       },
       "notes.txt", "neither a NetCDF-4 (VIIRS L1B) nor an HDF4 (MODIS L1B) file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new sandbox for each case, since the makers rename, truncate and edit files that the next
    // case needs intact.
    e2e::Sandbox box;
    const Products& p = std::string(c.instrument) == "VIIRS" ? kProducts[0] : kProducts[1];
    for (const auto& e : fs::directory_iterator(demo(c.instrument))) {
      fs::copy_file(e.path(), box.file(e.path().filename().string()));
    }
    std::vector<std::string> args{"-o", "out.nc"};
    const std::vector<std::string> rest = c.make(box.work(), p);
    // A case may ask for another instrument than its files' (given once).
    if (std::find(rest.begin(), rest.end(), "--instrument") == rest.end()) {
      args.insert(args.begin(), {"--instrument", c.instrument});
    }
    args.insert(args.end(), rest.begin(), rest.end());
    const e2e::RunResult r = box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
    EXPECT_EQ(r.exit_status, 1);
    const std::vector<std::string> lines = e2e::split_lines(r.err);
    ASSERT_EQ(lines.size(), 1U) << r.err;
    // rfind with position 0 can match only at the start, so this tests that the line begins with
    // the program's name.
    EXPECT_EQ(lines[0].rfind("retrieve_land_aod_batch: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(box.exists("out.nc"));
    EXPECT_EQ(r.out, "");
  }
}

// The month of a product's date or of its file name's day of the year.
TEST(L1bDates, MonthOfDateAndFileName) {
  // Each text is given to both functions, and 0 means no month found: a plain date must yield
  // nothing as a file name, and a file name nothing as a date.
  struct Case {
    std::string text;
    int date_month;
    int name_month;
  };
  // The days of the year sit on month boundaries. Day 32 is 1 February; day 60 is 29 February in
  // 2024 (31 + 29) but 1 March in 2023 (31 + 28 + 1). Day 366 does not exist in 2023 and gives 0.
  const std::vector<Case> cases{
      {"2023-09-15", 9, 0},
      {"MOD021KM.A2023258.0830.061.2023258113000.hdf", 0, 9},
      {"MOD03.A2023001.0000.061.x.hdf", 0, 1},
      {"MOD03.A2023031.0000.061.x.hdf", 0, 1},
      {"MOD03.A2023032.0000.061.x.hdf", 0, 2},
      {"MOD03.A2024060.0000.061.x.hdf", 0, 2},  // 29 February of a leap year
      {"MOD03.A2023060.0000.061.x.hdf", 0, 3},
      {"MOD03.A2023365.0000.061.x.hdf", 0, 12},
      {"MOD03.A2023366.0000.061.x.hdf", 0, 0},
      {"2023-13-01", 0, 0},
      {"2023-00-01", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(aod::sensors::month_of_date(c.text), c.date_month);
    EXPECT_EQ(aod::sensors::month_of_file_name(c.text), c.name_month);
  }
}

// TAI-93 scan times as seconds of UTC days since 1993: the leap seconds
// inserted since 1993 taken off, from the instant each was inserted.
// The product, date and start time a product file name gives.
TEST(L1bDates, TimeOfFileName) {
  struct Case {
    std::string name;
    std::string product, date, hhmm;
  };
  // The fields fail separately: an impossible day empties only the date and a missing time only
  // hhmm, while a day that is not a number leaves no product either. The directory "dir.A1" has a
  // ".A" of its own, which must not be taken for the file name's.
  const std::vector<Case> cases{
      {"MOD021KM.A2023258.0830.061.2023258113000.hdf", "MOD021KM", "2023-09-15", "08:30"},
      {"dir.A1/VNP03MOD.A2024060.2359.002.x.nc", "VNP03MOD", "2024-02-29", "23:59"},
      {"CLDMSK_L2_VIIRS_SNPP.A2023001.0000.001.nc", "CLDMSK_L2_VIIRS_SNPP", "2023-01-01", "00:00"},
      {"MOD03.A2023366.0830.061.hdf", "MOD03", "", "08:30"},  // no such day
      {"MOD03.A2023258.hdf", "MOD03", "2023-09-15", ""},
      {"MOD03.Ax023258.0830.hdf", "", "", ""},
      {"granule.nc", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const aod::sensors::NameTime t = aod::sensors::time_of_file_name(c.name);
    EXPECT_EQ(t.product, c.product);
    EXPECT_EQ(t.date, c.date);
    EXPECT_EQ(t.hhmm, c.hhmm);
  }
}

TEST(L1bScanTimes, LeapSecondsAreTakenOff) {
  struct Case {
    const char* what;
    double tai93;
    double utc;
  };
  constexpr double kDay = 86400.0;
  // 181 days run from 1 January to the end of June 1993, and 8766 = 24 * 365 + 6 to the end of
  // 2016. The offset is 0 before the first insertion, 1 from 181 * kDay on, 9 at the end of 2016
  // and 10 from 2017. Within the leap second itself, the result repeats the last second of the
  // day: 0.5 past gives 0.5 before midnight.
  const std::vector<Case> cases{
      {"the epoch", 0.0, 0.0},
      {"1993-06-30 23:59:59", 181 * kDay - 1.0, 181 * kDay - 1.0},
      {"the leap second 1993-06-30 23:59:60.5", 181 * kDay + 0.5, 181 * kDay - 0.5},
      {"1993-07-01 00:00:00", 181 * kDay + 1.0, 181 * kDay},
      {"2016-12-31 23:59:59", 8766 * kDay - 1.0 + 9.0, 8766 * kDay - 1.0},
      {"2017-01-01 00:00:00", 8766 * kDay + 10.0, 8766 * kDay},
      {"2023-09-15 08:30:00", 968920210.0, 968920200.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Exact equality is sound here: the values are multiples of one half, far below the size at
    // which a double loses them.
    EXPECT_EQ(aod::sensors::utc_seconds_since_1993(c.tai93), c.utc);
  }
}

// Each row the start of its scan; a short last scan, a scan at its fill
// value and rows beyond the scans given.
TEST(L1bScanTimes, EachRowTakesItsScansStart) {
  const double nan = std::nan("");
  struct Case {
    const char* what;
    std::vector<double> starts;
    std::size_t lines;
    std::vector<double> expected;  // by row
  };
  // With 3 lines to a scan, row r takes starts[r / 3]; in the short scan, row 6 of 7 takes the
  // third start. A fill value or a scan that was not given makes its rows NaN, but no starts at
  // all give an empty result, not 5 NaNs.
  const std::vector<Case> cases{
      {"whole scans", {100.0, 200.0}, 6, {100.0, 100.0, 100.0, 200.0, 200.0, 200.0}},
      {"a short last scan", {100.0, 200.0, 300.0}, 7, {100, 100, 100, 200, 200, 200, 300}},
      {"a fill value", {100.0, -999.9}, 5, {100.0, 100.0, 100.0, nan, nan}},
      {"fewer scans than rows", {100.0}, 5, {100.0, 100.0, 100.0, nan, nan}},
      {"no scan times", {}, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> got = aod::sensors::row_times(c.starts, c.lines, 3);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t r = 0; r < got.size(); ++r) {
      // NaN compares unequal to itself, so the expected gaps need a test of their own.
      if (std::isnan(c.expected[r])) {
        EXPECT_TRUE(std::isnan(got[r])) << "row " << r;
      } else {
        EXPECT_EQ(got[r], c.expected[r]) << "row " << r;
      }
    }
  }
}

}  // namespace
