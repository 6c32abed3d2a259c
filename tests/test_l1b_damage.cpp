// Damaged and inconsistent L1B sets, made from the shared demo files: a
// file name or another file of the set that contradicts the metadata, a
// packing that cannot be unpacked, declared sizes the file cannot hold,
// mask values that are no class.  Each set is refused with one line that
// names the file and what is wrong (the attribute, or both values), or
// read with the bad values as missing.
#include <gtest/gtest.h>
#include <netcdf.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "e2e_harness.h"
#include "granule/granule_reader.h"
#include "l1b_hdf4_edit.h"
#include "l1b_netcdf_edit.h"
#include "sensors/l1b_scene.h"

namespace {

namespace fs = std::filesystem;
using e2e::product_file;
using l1b_netcdf::edit_variable;
using l1b_netcdf::set_global_text;

using e2e::Products;
const Products& kViirs = e2e::kViirsProducts;
const Products& kModis = e2e::kModisProducts;
// The demo granule's shape.
constexpr int kLines = 320;
// Both geolocation writers and the mask buffers below take this shape. Two expected messages spell
// it out, as 320 x 256 and as the product 81920, so a demo granule of another size means editing
// those strings too.
constexpr int kPixels = 256;

// A set of the demo files of one instrument in a sandbox.
struct Set {
  // Each Set works on its own copies, so a case can damage or rename files without touching the
  // shared ones or another case. `obs`, `geo` and `mask` hold bare file names, which at() turns
  // into paths and the command line takes as they are.
  explicit Set(const Products& p) : products(p) {
    for (const auto& e : fs::directory_iterator(e2e::shared_demo_data_with_granule(p.instrument))) {
      fs::copy_file(e.path(), box.file(e.path().filename().string()));
    }
    obs = product_file(box.work(), p.obs);
    geo = product_file(box.work(), p.geo);
    mask = product_file(box.work(), p.mask);
  }
  fs::path at(const std::string& name) const { return box.work() / name; }
  // Renames file `name` to `to`; returns `to`.
  std::string renamed(const std::string& name, const std::string& to) const {
    // The members `obs`, `geo` and `mask` keep the old name after this. Any edit through at(s.obs)
    // and the like must therefore come before the rename, and the arguments must use the returned
    // name.
    fs::rename(at(name), at(to));
    return to;
  }
  // A reference, so the Products passed in must outlive the Set. The tests pass kViirs or kModis,
  // which are references at namespace scope.
  const Products& products;
  e2e::Sandbox box;
  std::string obs, geo, mask;
};

// `value` is converted to `type` on storing, so the messages show the stored number: -2e-5 as
// NC_FLOAT is reported as -1.99999995e-05. The ASSERT leaves only the inner lambda; the caller
// goes on and has to look for a fatal failure itself.
void set_real(const fs::path& file, const char* group, const char* var, const char* att,
              nc_type type, double value) {
  edit_variable(file, group, var, [&](int g, int v) {
    ASSERT_EQ(nc_put_att_double(g, v, att, type, 1, &value), NC_NOERR);
  });
}

// A VIIRS geolocation file of the demo granule's time declaring
// `lines` x `pixels` pixels whose solar zenith is never written.
void write_unwritten_viirs_geolocation(const fs::path& path, std::size_t lines, std::size_t pixels,
                                       bool deflated) {
  int id = -1;
  // Groups and deflation exist only in the netCDF-4 format, hence the flag.
  ASSERT_EQ(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id), NC_NOERR);
  const std::string start = "2023-09-15T08:30:00.000Z";
  ASSERT_EQ(nc_put_att_text(id, NC_GLOBAL, "time_coverage_start", start.size(), start.data()),
            NC_NOERR);
  int dims[2];
  ASSERT_EQ(nc_def_dim(id, "number_of_lines", lines, &dims[0]), NC_NOERR);
  ASSERT_EQ(nc_def_dim(id, "number_of_pixels", pixels, &dims[1]), NC_NOERR);
  int g = -1;
  ASSERT_EQ(nc_def_grp(id, "geolocation_data", &g), NC_NOERR);
  int v = -1;
  // A short takes 2 bytes, so 60000 x 60000 declares 3600000000 values and 7200000000 bytes, the
  // two numbers the huge case expects.
  ASSERT_EQ(nc_def_var(g, "solar_zenith", NC_SHORT, 2, dims, &v), NC_NOERR);
  if (deflated) {
    // No shuffle, deflate at level 1. A deflated variable is stored in chunks that get file space
    // only when written, so the file stays small whatever dimensions it declares.
    ASSERT_EQ(nc_def_var_deflate(g, v, 0, 1, 1), NC_NOERR);
  }
  const float scale = 0.01f;
  // Gives the variable valid packing, so that its size or its lack of data is the only thing left
  // to refuse.
  ASSERT_EQ(nc_put_att_float(g, v, "scale_factor", NC_FLOAT, 1, &scale), NC_NOERR);
  // Closing also ends define mode and writes the definitions out, so no nc_enddef is needed. No
  // data is put before it, which is what leaves the variable unwritten.
  ASSERT_EQ(nc_close(id), NC_NOERR);
}

// A MODIS file with the demo MOD03's inventory metadata and the data sets
// of a geolocation file: SolarZenith of `lines` x `pixels` (never
// written), Land/SeaMask.
void write_unwritten_modis_geolocation(const Set& s, const std::string& name, int lines, int pixels,
                                       bool deflated) {
  // Reusing the demo file's metadata keeps product, platform and start time consistent with the
  // rest of the set. It is read under the name in `s.geo`, so that file must not have been renamed
  // yet.
  const std::string core = l1b_hdf4::global_text(s.at(s.geo), "CoreMetadata.0");
  // The empty last member of each entry is the data: none is given. At 2 bytes a value, 40000 x
  // 40000 of SolarZenith comes to 3200000000 bytes, more than a signed 32-bit int can hold,
  // although the count of 1600000000 still fits.
  l1b_hdf4::write_file(s.at(name), core,
                       {{"SolarZenith", l1b_hdf4::Stored::int16, {lines, pixels}, deflated, {}},
                        {"Land/SeaMask", l1b_hdf4::Stored::int8, {lines, pixels}, deflated, {}}});
}

// The demo MOD35's metadata with a Cloud_Mask of float32 values, NaN and
// 1e30 among them.
void write_float_cloud_mask(const Set& s, const std::string& name) {
  const std::string core = l1b_hdf4::global_text(s.at(s.mask), "CoreMetadata.0");
  std::vector<float> v(static_cast<std::size_t>(kLines * kPixels), 7.0f);
  // Neither this value nor the next has a counterpart in int8, and converting them in C++ is
  // undefined. The case therefore expects a refusal for the stored type, not for single values.
  v[0] = std::numeric_limits<float>::quiet_NaN();
  v[1] = 1e30f;
  std::vector<unsigned char> bytes(v.size() * sizeof(float));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  // The shape has a leading dimension of 1, so the buffer must hold 1 x 320 x 256 floats, 327680
  // bytes.
  l1b_hdf4::write_file(
      s.at(name), core,
      {{"Cloud_Mask", l1b_hdf4::Stored::float32, {1, kLines, kPixels}, true, bytes}});
}

// `text` with its first `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  // Throwing stops a case whose search text no longer matches the demo metadata. Returning the
  // text unchanged would run the program on an undamaged set and hide the cause.
  if (at == std::string::npos) throw std::runtime_error("no '" + from + "' in the metadata");
  return text.replace(at, from.size(), to);
}
// Only the first occurrence of `from` changes, and its spacing must match exactly. The lengths may
// differ, since the whole attribute is written back; an empty `to` deletes the text.
void edit_core_metadata(const fs::path& file, const std::string& from, const std::string& to) {
  l1b_hdf4::set_global_text(file, "CoreMetadata.0",
                            replaced(l1b_hdf4::global_text(file, "CoreMetadata.0"), from, to));
}

// Overwrites, in `file`, the bytes `offset` after the first place that
// holds `pattern` with `bytes`.
void patch(const fs::path& file, const std::string& pattern, std::ptrdiff_t offset,
           const std::string& bytes) {
  // Opening for both reading and writing keeps the content, where out alone would truncate the
  // file. If the open fails, `content` is empty and the search below throws.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::size_t at = content.find(pattern);
  if (at == std::string::npos) throw std::runtime_error("no such bytes in " + file.string());
  // `offset` is signed and counts from the start of the pattern, so a negative one reaches header
  // fields stored before it. The bytes are overwritten in place, so everything behind them keeps
  // its position.
  f.seekp(static_cast<std::streamoff>(at) + offset);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot patch " + file.string());
}
// The vdata header of a float64 scale_factor: its one field's order (2
// bytes) and name, the attribute's name.
const std::string kScaleFactorHeader("\x00\x06VALUES\x00\x0cscale_factor", 22);

// Day 015 of 2023 is 15 January, while the demo granule is of day 258, 15 September. Only the day
// differs from the metadata, and the same constant serves as the new name and as the name expected
// in the message.
const std::string kObsA2023015 = "MOD021KM.A2023015.0830.061.2023258113000.hdf";

// Table-driven: each case damages a fresh Set, then the real program runs on it and must fail with
// one line on stderr, nothing on stdout and no output file. Expected texts are matched as
// fragments, so a new case needs only the distinctive part of its message.
TEST(L1bDamagedSets, OneLineNamingTheFileAndWhatIsWrong) {
  struct Case {
    const char* what;
    const Products& products;
    // Damages the set and returns the input arguments (the cloud mask
    // with --cloud-mask).
    std::function<std::vector<std::string>(Set& s)> make;
    // Matched as a substring, so a prefix such as MOD03 is enough where the file keeps its demo
    // name.
    std::string named;                  // the file the message names
    std::vector<std::string> messages;  // what it says (each value named)
  };
  const std::vector<Case> cases{
      // The granule's time: the metadata against the name and the set.
      {"MODIS: renamed to another day",
       kModis,
       [](Set& s) {
         return std::vector<std::string>{s.renamed(s.obs, kObsA2023015), s.geo};
       },
       kObsA2023015,
       {"its name says the granule's date is 2023-01-15 where its CoreMetadata.0 "
        "RANGEBEGINNINGDATE/TIME says 2023-09-15"}},
      {"MODIS: geolocation metadata says 08:35",
       kModis,
       [](Set& s) {
         // The file name still says 0830, so the file contradicts itself. The next case also
         // renames it, which leaves the contradiction between two files.
         edit_core_metadata(s.at(s.geo), "\"08:30:00.000\"", "\"08:35:00.000\"");
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"the granule's start is 08:30 where", "says 08:35"}},
      {"MODIS: geolocation of 08:35, named so",
       kModis,
       [](Set& s) {
         // Metadata and name now agree on 08:35, so nothing is wrong within the file and only the
         // comparison with the observation file can refuse it.
         edit_core_metadata(s.at(s.geo), "\"08:30:00.000\"", "\"08:35:00.000\"");
         return std::vector<std::string>{
             s.obs, s.renamed(s.geo, "MOD03.A2023258.0835.061.2023258113000.hdf")};
       },
       "MOD03.A2023258.0835",
       {"are of different granules", "2023-09-15T08:30:00.000", "2023-09-15T08:35:00.000"}},
      {"MODIS: a cloud mask of the next day",
       kModis,
       [](Set& s) {
         // The edit has to precede the rename in the return statement, because `s.mask` goes on
         // naming the old path. Day 259 is 16 September, so the mask is consistent in itself.
         edit_core_metadata(s.at(s.mask), "\"2023-09-15\"", "\"2023-09-16\"");
         return std::vector<std::string>{
             s.obs, s.geo, "--cloud-mask",
             s.renamed(s.mask, "MOD35_L2.A2023259.0830.061.2023258113000.hdf")};
       },
       "MOD35_L2.A2023259",
       {"are of different granules", "2023-09-16T08:30"}},
      {"MODIS: a Terra product named as Aqua's",
       kModis,
       [](Set& s) {
         return std::vector<std::string>{
             s.obs, s.renamed(s.geo, "MYD03.A2023258.0830.061.2023258113000.hdf")};
       },
       "MYD03.A2023258",
       {"its name says it is a MYD03 file (MODIS on Aqua) where its metadata says MOD03 "
        "(MODIS on Terra)"}},
      {"MODIS: the inventory's platform against the product",
       kModis,
       [](Set& s) {
         // Inserts an object at the end of the group by replacing the group's closing line with
         // the object followed by that same line.
         edit_core_metadata(s.at(s.geo), "END_GROUP              = INVENTORYMETADATA",
                            "  OBJECT = ASSOCIATEDPLATFORMSHORTNAME\n    VALUE = \"Aqua\"\n"
                            "  END_OBJECT = ASSOCIATEDPLATFORMSHORTNAME\n"
                            "END_GROUP              = INVENTORYMETADATA");
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"ASSOCIATEDPLATFORMSHORTNAME is Aqua where its product MOD03 is of Terra"}},
      {"MODIS: damaged inventory metadata",
       kModis,
       [](Set& s) {
         // Without its closing line the group stays open, so the error shows up only at a later
         // line that closes something else. The fragments leave out which line that is.
         edit_core_metadata(s.at(s.obs), "END_GROUP              = RANGEDATETIME", "");
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD021KM",
       {"CoreMetadata.0 is not ODL metadata: line", "closes GROUP RANGEDATETIME"}},
      {"VIIRS: renamed to another day",
       kViirs,
       [](Set& s) {
         return std::vector<std::string>{
             s.renamed(s.obs, "VNP02MOD.A2023015.0830.002.2023258113000.nc"), s.geo};
       },
       "VNP02MOD.A2023015",
       {"its name says the granule's date is 2023-01-15 where its time_coverage_start says "
        "2023-09-15"}},
      {"VIIRS: a cloud mask of another satellite",
       kViirs,
       [](Set& s) {
         // Only the attribute changes; the file name still says SNPP. The expected message
         // compares the platforms of two files.
         set_global_text(s.at(s.mask), "platform", "NOAA-20");
         return std::vector<std::string>{s.obs, s.geo, "--cloud-mask", s.mask};
       },
       "CLDMSK_L2_VIIRS_SNPP",
       {"are of different platforms: Suomi-NPP and NOAA-20"}},
      {"VIIRS: a file of another instrument",
       kViirs,
       [](Set& s) {
         set_global_text(s.at(s.geo), "instrument", "MODIS");
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP03MOD",
       {"its global attribute instrument is 'MODIS': not a VIIRS file"}},
      {"MODIS: an attribute declaring 65535 values in one of 8 bytes",
       kModis,
       [](Set& s) {
         // The pattern opens with a 2-byte length, 0x0006 for VALUES, and the field's order is the
         // 2 bytes just before it, hence -2. Stored high byte first, ff ff reads as 65535. The
         // first match in the file is patched, whichever data set owns it, so the expected text
         // names only the attribute.
         patch(s.at(s.geo), kScaleFactorHeader, -2, std::string("\xff\xff", 2));
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"(scale_factor) declares a field of 65535 values of 8 bytes in 8 bytes: the "
        "file is damaged"}},
      {"MODIS: an attribute declaring 2^31 - 1 records",
       kModis,
       [](Set& s) {
         // The record count is the 4 bytes that start 16 before the pattern. 7f ff ff ff is
         // 2147483647, the largest signed 32-bit value, so multiplying it by the 8-byte record
         // size overflows 32 bits.
         patch(s.at(s.geo), kScaleFactorHeader, -16, std::string("\x7f\xff\xff\xff", 4));
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"(scale_factor) declares 2147483647 records of 8 bytes in 8"}},
      // Packing.
      {"MODIS: scale_factor 0 on the solar zenith",
       kModis,
       [](Set& s) {
         l1b_hdf4::set_reals(s.at(s.geo), "SolarZenith", "scale_factor", {0.0f});
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"SolarZenith: scale_factor 0 is not a finite number above 0"}},
      {"MODIS: a negative scale_factor",
       kModis,
       [](Set& s) {
         // The float nearest to -0.01 prints as -0.00999999978 with nine significant digits, which
         // is the form the message has.
         l1b_hdf4::set_reals(s.at(s.geo), "SensorZenith", "scale_factor", {-0.01f});
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD03",
       {"SensorZenith: scale_factor -0.00999999978 is not a finite number above 0"}},
      {"MODIS: a NaN reflectance_scales",
       kModis,
       [](Set& s) {
         // One scale for each band: the NaN comes first, so the message must name band 1, and the
         // second value is an ordinary scale.
         l1b_hdf4::set_reals(s.at(s.obs), "EV_250_Aggr1km_RefSB", "reflectance_scales",
                             {std::numeric_limits<float>::quiet_NaN(), 5.3e-5f});
         return std::vector<std::string>{s.obs, s.geo};
       },
       "MOD021KM",
       {"EV_250_Aggr1km_RefSB band 1: reflectance_scales nan is not a finite number"}},
      {"VIIRS: scale_factor 0 on the solar zenith",
       kViirs,
       [](Set& s) {
         set_real(s.at(s.geo), "geolocation_data", "solar_zenith", "scale_factor", NC_FLOAT, 0.0);
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP03MOD",
       {"geolocation_data/solar_zenith: scale_factor 0 is not a finite number above 0"}},
      {"VIIRS: a NaN scale_factor",
       kViirs,
       [](Set& s) {
         set_real(s.at(s.obs), "observation_data", "M05", "scale_factor", NC_FLOAT,
                  std::numeric_limits<double>::quiet_NaN());
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP02MOD",
       {"observation_data/M05: scale_factor nan is not a finite number above 0"}},
      {"VIIRS: a negative scale_factor",
       kViirs,
       [](Set& s) {
         set_real(s.at(s.obs), "observation_data", "M11", "scale_factor", NC_FLOAT, -2e-5);
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP02MOD",
       {"observation_data/M11: scale_factor -1.99999995e-05 is not a finite number"}},
      {"VIIRS: a scale_factor that unpacks beyond a float",
       kViirs,
       [](Set& s) {
         // Stored as a double because 1e300 is beyond a float's range of about 3.4e38 and could
         // not be written as NC_FLOAT. The factor itself is finite and above 0, so it is the
         // unpacked result that gets refused.
         set_real(s.at(s.obs), "observation_data", "M03", "scale_factor", NC_DOUBLE, 1e300);
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP02MOD",
       {"observation_data/M03: scale_factor 1e+300 and add_offset 0 unpack the stored "
        "values beyond the range of a float"}},
      {"VIIRS: M03 without its scale_factor",
       kViirs,
       [](Set& s) {
         edit_variable(s.at(s.obs), "observation_data", "M03",
                       [](int g, int v) { ASSERT_EQ(nc_del_att(g, v, "scale_factor"), NC_NOERR); });
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP02MOD",
       {"observation_data/M03: no scale_factor"}},
      {"VIIRS: a NaN valid_max",
       kViirs,
       [](Set& s) {
         set_real(s.at(s.obs), "observation_data", "M05", "valid_max", NC_FLOAT,
                  std::numeric_limits<double>::quiet_NaN());
         return std::vector<std::string>{s.obs, s.geo};
       },
       "VNP02MOD",
       {"observation_data/M05: the valid range is not a number"}},
      // Sizes: declared dimensions a small file cannot hold; no data.
      {"MODIS: 40000 x 40000 pixels in a small file",
       kModis,
       [](Set& s) {
         // The name still begins with the demo's product, day and time, in agreement with the
         // copied metadata, so only the size is wrong. The demo's own geolocation file stays in
         // the sandbox but is not passed.
         write_unwritten_modis_geolocation(s, "MOD03.A2023258.0830.061.huge.hdf", 40000, 40000,
                                           false);
         return std::vector<std::string>{s.obs, "MOD03.A2023258.0830.061.huge.hdf"};
       },
       "MOD03.A2023258.0830.061.huge.hdf",
       {"SolarZenith: declares 40000 x 40000 values (3200000000 bytes), more than a file of"}},
      {"MODIS: 40000 x 40000 deflated pixels in a small file",
       kModis,
       [](Set& s) {
         write_unwritten_modis_geolocation(s, "MOD03.A2023258.0830.061.huge.hdf", 40000, 40000,
                                           true);
         return std::vector<std::string>{s.obs, "MOD03.A2023258.0830.061.huge.hdf"};
       },
       "MOD03.A2023258.0830.061.huge.hdf",
       {"SolarZenith: declares 40000 x 40000 values"}},
      {"MODIS: a data set never written",
       kModis,
       [](Set& s) {
         // The shape is the demo's, so the declared size is plausible and only the absence of
         // written values is left to report.
         write_unwritten_modis_geolocation(s, "MOD03.A2023258.0830.061.empty.hdf", kLines, kPixels,
                                           true);
         return std::vector<std::string>{s.obs, "MOD03.A2023258.0830.061.empty.hdf"};
       },
       "MOD03.A2023258.0830.061.empty.hdf",
       {"SolarZenith: declares 320 x 256 values but none is written"}},
      {"VIIRS: 60000 x 60000 pixels in a small file",
       kViirs,
       [](Set& s) {
         write_unwritten_viirs_geolocation(s.at("huge_geo.nc"), 60000, 60000, true);
         return std::vector<std::string>{s.obs, "huge_geo.nc"};
       },
       "huge_geo.nc",
       {"geolocation_data/solar_zenith declares 3600000000 values (7200000000 bytes)"}},
      {"VIIRS: a variable never written",
       kViirs,
       [](Set& s) {
         write_unwritten_viirs_geolocation(s.at("empty_geo.nc"), kLines, kPixels, true);
         return std::vector<std::string>{s.obs, "empty_geo.nc"};
       },
       "empty_geo.nc",
       {"geolocation_data/solar_zenith declares 81920 values but none is written"}},
      // Mask values.
      {"MODIS: a float Cloud_Mask holding NaN and 1e30",
       kModis,
       [](Set& s) {
         write_float_cloud_mask(s, "MOD35_L2.A2023258.0830.061.float.hdf");
         return std::vector<std::string>{s.obs, s.geo, "--cloud-mask",
                                         "MOD35_L2.A2023258.0830.061.float.hdf"};
       },
       "MOD35_L2.A2023258.0830.061.float.hdf",
       {"Cloud_Mask: is float32 where bytes (int8) are expected"}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure below, since all cases share the same assertions.
    SCOPED_TRACE(c.what);
    Set s(c.products);
    std::vector<std::string> args{"--instrument", c.products.instrument, "-o", "out.nc"};
    const std::vector<std::string> rest = c.make(s);
    // A failed ASSERT inside a helper returns only from that helper, so `make` may come back with
    // the set half damaged. Stopping here, which also skips the remaining cases, avoids judging
    // the program on such a set.
    if (::testing::Test::HasFatalFailure()) return;
    args.insert(args.end(), rest.begin(), rest.end());
    const e2e::RunResult r = s.box.run(e2e::program_from_env("RETRIEVE_LAND_AOD_BATCH"), args);
    EXPECT_EQ(r.exit_status, 1);
    const std::vector<std::string> lines = e2e::split_lines(r.err);
    // An ASSERT, not an EXPECT, because the next line reads lines[0], which does not exist if
    // stderr was empty.
    ASSERT_EQ(lines.size(), 1U) << r.err;
    // rfind with position 0 can match only at the start, so this tests for the prefix.
    EXPECT_EQ(lines[0].rfind("retrieve_land_aod_batch: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    for (const std::string& m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    // A refused set must not leave an output file behind, not even a partial one.
    EXPECT_FALSE(s.box.exists("out.nc"));
    EXPECT_EQ(r.out, "");
  }
}

// Stored mask values that are no class (a land/water byte of 200, a cloud
// class of 9) are missing: the pixel is missing_input and its class -1,
// never a wrapped-around number.
TEST(L1bDamagedSets, MaskValuesThatAreNoClassAreMissing) {
  Set s(kViirs);
  const auto put = [&](const std::string& file, const char* group, const char* var,
                       std::size_t pixel, unsigned char value) {
    // nc_put_var1 is untyped: it copies the byte as it is into the variable's own type, with no
    // conversion or range check. So 200 can be stored even in a signed byte, but the variable must
    // be one byte wide.
    edit_variable(s.at(file), group, var, [&](int g, int v) {
      const std::size_t at[2] = {0, pixel};
      ASSERT_EQ(nc_put_var1(g, v, at, &value), NC_NOERR);
    });
  };
  // Pixels 0..3 of line 0: land 200; cloud 9; then each mask as the demo
  // has it.
  put(s.geo, "geolocation_data", "land_water_mask", 0, 200);
  // A different pixel from the land value, so that each bad mask value has to cause missing_input
  // on its own.
  put(s.mask, "geophysical_data", "Integer_Cloud_Mask", 1, 9);
  if (HasFatalFailure()) return;
  // Opened only after both edits, so the scene reads the damaged files.
  aod::sensors::L1bScene scene({s.at(s.obs).string(), s.at(s.geo).string()}, s.at(s.mask).string());
  aod::granule::RawRows raw;
  scene.read_raw(0, 1, raw);
  std::vector<aod::PixelInput> pixels(kPixels);
  std::vector<std::uint8_t> screen(kPixels);
  std::vector<std::int8_t> land(kPixels);
  std::vector<std::int8_t> cloud(kPixels);
  scene.decode(raw, pixels, screen);
  scene.mask_classes(raw, land, cloud);
  const auto missing = static_cast<std::uint8_t>(aod::granule::Screen::missing_input);
  // Cast straight to int8, 200 would come out as -56.
  EXPECT_EQ(land[0], -1);
  EXPECT_EQ(screen[0], missing);
  // 9 fits in an int8 without wrapping, so this checks the range of classes and not just the
  // conversion.
  EXPECT_EQ(cloud[1], -1);
  EXPECT_EQ(screen[1], missing);
  // Untouched pixels must still have a land class from 0 to 7; without this check, a reader that
  // marked everything missing would pass.
  for (std::size_t i = 2; i < 4; ++i) {
    EXPECT_GE(land[i], 0);
    EXPECT_LE(land[i], 7);
  }
}

}  // namespace
