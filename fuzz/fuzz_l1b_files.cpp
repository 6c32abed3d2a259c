// L1B sets built from the fuzz input, through the sensors' readers, the
// scene and the retrieval pipeline, as the batch program runs them.
//
// The input is read as a recipe (FuzzedDataProvider): the instrument, the
// granule's shape (now and then declared far larger than what is written),
// and for each file of the set (observation, geolocation, now and then a
// cloud mask) its name and metadata (the time, the platform, the product;
// MODIS: the ODL inventory, edited byte by byte now and then) and its
// variables in the products' layout, each of which may lose or change an
// attribute (scales of 0, NaN, below 0 or huge; fills and valid ranges of
// any value), change its type or shape, be left unwritten, or hold fuzzed
// values.  MODIS files are written through the HDF4 library, VIIRS files
// through netCDF-4, into a directory of this process.
//
// Whatever the set, the scene either refuses it with a GranuleError or it
// holds no more pixels than were written, every mask class it reports is
// a class or -1, and the pipeline retrieves every pixel once; no crash, no
// sanitizer report.
#include <fuzzer/FuzzedDataProvider.h>
#include <netcdf.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_util.h"
#include "fuzz/l1b_recipe.h"
#include "granule/granule_reader.h"
#include "pipeline/pipeline.h"
#include "runs/swath_source.h"
#include "sensors/l1b_scene.h"

#ifndef FUZZ_DEMO_DIR
#define FUZZ_DEMO_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
using aod::fuzz::Attribute;
using aod::fuzz::FileRecipe;
using aod::fuzz::Type;
using aod::fuzz::Variable;

// Loads the tables of one instrument on its first use and keeps them for the life of the process,
// so later inputs don't pay for the load again. The map holds pointers, so a returned reference
// stays valid when the other instrument is added. If the load throws, the entry stays null and the
// next call tries again.
const aod::DataSet& tables(aod::Instrument instrument) {
  static std::map<aod::Instrument, std::unique_ptr<aod::DataSet>> loaded;
  auto& d = loaded[instrument];
  if (!d) {
    const char* env = std::getenv("AOD_FUZZ_DEMO_DIR");
    // A variable that is set but empty counts as unset, so the compiled-in directory is used then
    // too.
    const fs::path dir = env != nullptr && *env != '\0' ? env : FUZZ_DEMO_DIR;
    d = std::make_unique<aod::DataSet>(aod::load_data_set(
        dir / (instrument == aod::Instrument::modis ? "MODIS" : "VIIRS"), instrument));
  }
  return *d;
}

// The directory of this process's files, in the fastest temporary
// directory there is.
fs::path scratch() {
  const fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps fuzzers running side by side out of each other's files, since each run of
  // the entry point deletes this whole directory.
  return dir / ("fuzz_l1b_" + std::to_string(::getpid()));
}

// The granule's shape as written; a declared "huge" shape is never written.
constexpr std::size_t kMaxLines = 24;
constexpr std::size_t kMaxPixels = 12;
// Both sides are set to this at once: 40000 x 40000 is 1.6e9 values, far beyond the 1728 that
// fill() agrees to allocate, so such variables are declared but get no bytes.
constexpr std::size_t kHuge = 40000;

// Turns the raw input into choices. It holds a reference to the caller's provider, which the entry
// point also draws from directly, so both advance through one stream. Adding, removing or
// reordering a draw changes what each later byte means, and with it what a saved input builds.
class Recipe {
 public:
  explicit Recipe(FuzzedDataProvider& in) : in_(in) {}

  // True one time in n: the plausible choice is the default, also when the
  // input has run out.
  bool rarely(int n) { return in_.ConsumeIntegralInRange(0, n - 1) == 1; }
  // The result refers to `usual` or to an element of `others`, and callers pass temporaries for
  // both. It must therefore be copied or used up within the same full expression; binding it to a
  // named reference would leave it dangling.
  template <typename T>
  const T& pick_or(const T& usual, const std::vector<T>& others) {
    if (!rarely(6) || others.empty()) return usual;
    return others[in_.ConsumeIntegralInRange<std::size_t>(0, others.size() - 1)];
  }
  // A number of any kind: the ones that break packings first.
  double number() {
    constexpr std::array<double, 10> kHostile{0.0,     -1.0,  1e300, -1e-5, 1e-40,
                                              65535.0, 255.0, 200.0, 1e30,  -32768.0};
    // Each case may draw again, so one number takes a varying amount of input. When the input has
    // run out, every draw gives its lowest value, which leads to case 0 and the first entry, 0.0.
    switch (in_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return in_.PickValueInArray(kHostile);
      case 1:
        return std::numeric_limits<double>::quiet_NaN();
      case 2:
        return std::numeric_limits<double>::infinity();
      default:
        return in_.ConsumeFloatingPoint<double>();
    }
  }
  std::string text(std::size_t max) { return in_.ConsumeRandomLengthString(max); }
  // A few edits of `s`: bytes replaced, inserted or cut, or the text cut
  // short.
  std::string edited(std::string s) {
    const int edits = in_.ConsumeIntegralInRange(1, 4);
    // The test for empty matters because a cut can remove everything, and size() - 1 would then
    // wrap to a huge index range.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const std::size_t at = in_.ConsumeIntegralInRange<std::size_t>(0, s.size() - 1);
      switch (in_.ConsumeIntegralInRange(0, 3)) {
        case 0:
          s[at] = static_cast<char>(in_.ConsumeIntegral<std::uint8_t>());
          break;
        case 1:
          s.insert(at, text(8));
          break;
        case 2:
          // The count may reach past the end; erase stops at the end of the string, so a cut near
          // the end just drops the tail.
          s.erase(at, in_.ConsumeIntegralInRange<std::size_t>(1, 64));
          break;
        default:
          // Keeps the first `at` bytes. With `at` 0 nothing is left and the loop ends, whatever
          // number of edits was drawn.
          s.resize(at);
          break;
      }
    }
    return s;
  }
  // The attributes, each now and then dropped, given another value or
  // type; now and then one more.
  void mutate(std::vector<Attribute>& attributes, Type variable_type) {
    // The steps in this loop build on each other: values change first, then the type may change,
    // and the last lines repair what the earlier ones left, so that the writers get an attribute
    // with content of its own kind.
    for (std::size_t k = 0; k < attributes.size(); ++k) {
      Attribute& a = attributes[k];
      if (rarely(24)) {
        // The index steps back so that the attribute moved into this slot isn't skipped. At k = 0
        // it wraps, which is defined for an unsigned type, and the loop's ++k brings it back to 0.
        // `a` is dangling after the erase, hence the immediate continue.
        attributes.erase(attributes.begin() + static_cast<std::ptrdiff_t>(k--));
        continue;
      }
      if (a.type != Type::text && rarely(12)) {
        // Has to come before the resize below, which can leave no values at all; size() - 1 would
        // then wrap. It relies on callers giving every numeric attribute at least one value.
        a.values[in_.ConsumeIntegralInRange<std::size_t>(0, a.values.size() - 1)] = number();
      }
      // Changes the number of values: a valid_range of two may shrink to one or none, or grow to
      // three with 1.0 as the added value.
      if (a.type != Type::text && rarely(24))
        a.values.resize(in_.ConsumeIntegralInRange<std::size_t>(0, 3), 1.0);
      // Only the tag changes; the text and the numbers stay as they were. A text attribute
      // retagged as a number therefore has no values yet, and a number retagged as text has an
      // empty string. The last two lines of the loop fill these gaps.
      if (rarely(32)) a.type = static_cast<Type>(in_.ConsumeIntegralInRange(0, 7));
      if (a.type == Type::text && rarely(16)) a.text = text(24);
      // Placed after the random retagging so that it overrides it.
      if (a.name == "_FillValue") a.type = variable_type;  // the libraries insist
      if (a.type == Type::text && a.text.empty()) a.text = "x";
      if (a.type != Type::text && a.values.empty()) a.values.push_back(0.0);
    }
    if (rarely(24)) {
      constexpr std::array<const char*, 8> kNames{
          "scale_factor", "add_offset", "valid_range", "valid_min",
          "valid_max",    "units",      "band_names",  "reflectance_scales"};
      // Text and number are both filled in, so the attribute has content whichever type is drawn.
      // The name may repeat one that is already in the list. _FillValue is not among the names, so
      // the rule that ties its type to the variable's needs no second check here.
      Attribute a{
          in_.PickValueInArray(kNames), rarely(4) ? Type::text : Type::f32, "1", {number()}};
      attributes.push_back(a);
    }
  }
  // A variable of `dims` holding `usual` (stored), with fuzzed changes.
  void fill(Variable& v, double usual) {
    // The type is settled before anything else because mutate() gives it to _FillValue, and the
    // size of the byte buffer and the packing in put() both follow from it.
    if (rarely(16)) v.type = static_cast<Type>(in_.ConsumeIntegralInRange(0, 6));
    mutate(v.attributes, v.type);
    if (rarely(24) && !v.dims.empty()) {
      // Gives 0 to 13 for the last dimension, so a variable can be empty, narrower or one wider
      // than the widest granule, and disagree with its neighbours.
      v.dims.back() = in_.ConsumeIntegralInRange<std::size_t>(0, kMaxPixels + 1);
    }
    if (rarely(24)) v.written = false;
    if (rarely(3)) v.deflated = true;
    std::size_t n = 1;
    for (const std::size_t d : v.dims) n *= d;
    // The limit is 24 x 12 x 6 = 1728 values, just what the largest ordinary variable needs: six
    // bytes of cloud mask for each pixel of a full granule. That one still passes, but with its
    // last dimension changed to 13 it has 1872 values and is left unwritten.
    if (n > kMaxLines * kMaxPixels * 6) {
      v.written = false;  // a declared size no file here holds
      v.deflated = true;  // chunked: nothing is allocated
      return;
    }
    const std::size_t size = aod::fuzz::type_bytes(v.type);
    // The buffer holds exactly the declared number of values in the final type, which is what the
    // writer hands to the library as the whole variable. It is zeroed because the raw bytes below
    // may run short.
    v.bytes.assign(n * size, 0);
    if (rarely(16)) {
      // ConsumeBytes returns fewer bytes than asked for when the input is nearly used up. Only
      // what came is copied, and the rest stays zero.
      const std::vector<unsigned char> raw = in_.ConsumeBytes<unsigned char>(v.bytes.size());
      std::copy(raw.begin(), raw.end(), v.bytes.begin());
      return;
    }
    for (std::size_t i = 0; i < n; ++i) put(v, i, usual);
    const int changes = rarely(3) ? in_.ConsumeIntegralInRange(1, 4) : 0;
    // With a dimension of 0 there is no element to change, and n - 1 would wrap, so n is tested as
    // well.
    for (int c = 0; c < changes && n > 0; ++c) {
      put(v, in_.ConsumeIntegralInRange<std::size_t>(0, n - 1), number());
    }
  }
  FuzzedDataProvider& in() { return in_; }

 private:
  // Stores x as element i in the variable's own type. x is the stored number, before any scale is
  // applied: 3500 in an angle with a scale of 0.01 stands for 35 degrees.
  static void put(Variable& v, std::size_t i, double x) {
    unsigned char* p = v.bytes.data() + i * aod::fuzz::type_bytes(v.type);
    // Copies bytes instead of writing through a typed pointer, since the buffer is plain bytes.
    // The size of the value each case stores must equal type_bytes() for that type, or
    // neighbouring elements overlap.
    const auto store = [&](auto value) { std::memcpy(p, &value, sizeof value); };
    const auto integer = [&](double lo, double hi) {
      // Converting an out-of-range double to an integer is undefined, so such values become 0:
      // 65535 in an i16 is stored as 0, not wrapped to -1. NaN fails both comparisons and becomes
      // 0 as well.
      return x >= lo && x <= hi ? static_cast<long long>(x) : 0LL;
    };
    switch (v.type) {
      case Type::i8:
        store(static_cast<std::int8_t>(integer(-128, 127)));
        break;
      case Type::u8:
        store(static_cast<std::uint8_t>(integer(0, 255)));
        break;
      case Type::i16:
        store(static_cast<std::int16_t>(integer(-32768, 32767)));
        break;
      case Type::u16:
        store(static_cast<std::uint16_t>(integer(0, 65535)));
        break;
      case Type::i32:
        store(static_cast<std::int32_t>(integer(-2147483648.0, 2147483647.0)));
        break;
      case Type::f32:
        // A finite value too large for a float, such as 1e300, becomes 0. Infinity and NaN are let
        // through because a float can hold them, so the readers do meet them in the data.
        store(static_cast<float>(std::fabs(x) > 3.4e38 && !std::isinf(x) ? 0.0 : x));
        break;
      case Type::f64:
        store(x);
        break;
      case Type::text:
        store(static_cast<char>(integer(-128, 127)));
        break;
    }
  }
  FuzzedDataProvider& in_;
};

Attribute text_att(const char* name, const std::string& value) {
  return {name, Type::text, value, {}};
}
// `v` must not be empty, because mutate() may pick one of its values to replace before it checks
// for an empty list.
Attribute real_att(const char* name, std::vector<double> v, Type t = Type::f32) {
  return {name, t, "", std::move(v)};
}

// The granule's start as the metadata gives it, now and then another.
struct Times {
  std::string date = "2023-09-15";
  std::string time = "08:30:00.000";
};
// The alternatives include a neighbouring day and time, dates that don't exist (30 February, month
// 13), a shorter time format and empty text. The rare random text replaces whatever date was
// picked before it.
Times granule_time(Recipe& r) {
  Times t;
  t.date = r.pick_or<std::string>(t.date, {"2023-09-16", "2023-02-30", "2023-13-01", "", "x"});
  t.time = r.pick_or<std::string>(t.time, {"08:35:00.000", "24:00:00", "8:30", ""});
  if (r.rarely(32)) t.date = r.text(12);
  return t;
}
// The usual name agrees with the usual metadata: A2023258 is day 258 of 2023, which is 15
// September, and 0830 is the start time. The alternatives make name and metadata disagree, or give
// two files of a set the same product or time.
std::string file_name(Recipe& r, const std::string& product, const char* extension) {
  std::string name =
      r.pick_or<std::string>(
          product, {"MYD03", "VJ102MOD", "MOD021KM", "CLDMSK_L2_VIIRS_NOAA20", "granule"}) +
      r.pick_or<std::string>(".A2023258.0830",
                             {".A2023015.0830", ".A2023258.0835", ".A2023366.0830", ""}) +
      ".061.2023258113000" + extension;
  for (char& c : name) {
    if (c == '/' || c == '\0') c = '_';
  }
  return name;
}

// ---------------------------------------------------------------- VIIRS

Variable viirs_variable(Recipe& r, const char* group, const char* name, Type type,
                        std::size_t lines, std::size_t pixels, double usual,
                        std::vector<Attribute> attributes) {
  Variable v;
  v.group = group;
  v.name = name;
  v.type = type;
  v.dims = {lines, pixels};
  // Pairs with `dims` by position. write_netcdf() uses these names to share dimensions between
  // variables, so both lists need the same length.
  v.dim_names = {"number_of_lines", "number_of_pixels"};
  v.attributes = std::move(attributes);
  // Comes last because fill() reads the type, the shape and the attributes set above, and may
  // change all three.
  r.fill(v, usual);
  return v;
}

FileRecipe viirs_file(Recipe& r, aod::sensors::Role role, std::size_t lines, std::size_t pixels) {
  using aod::sensors::Role;
  const std::string product = role == Role::observation   ? "VNP02MOD"
                              : role == Role::geolocation ? "VNP03MOD"
                                                          : "CLDMSK_L2_VIIRS_SNPP";
  FileRecipe f;
  // Drawn before the globals, since the usual product_name repeats the file's own name.
  f.name = file_name(r, product, ".nc");
  const Times t = granule_time(r);
  f.globals = {
      text_att("product_name",
               r.pick_or<std::string>(f.name, {product, "VJ103MOD.A2023258.0830.nc"})),
      text_att("platform", r.pick_or<std::string>("Suomi-NPP", {"NOAA-20", "JPSS-1", "Aqua"})),
      text_att("instrument", r.pick_or<std::string>("VIIRS", {"MODIS", "VIIRS "})),
      text_att("time_coverage_start", t.date + "T" + t.time + "Z"),
      text_att("time_coverage_end", t.date + "T08:36:00.000Z")};
  // The range 0 to 4 matches the five globals above; a change to that list must change this range
  // too.
  if (r.rarely(24)) f.globals.erase(f.globals.begin() + r.in().ConsumeIntegralInRange(0, 4));
  // The packing shared by bands and angles. A band's usual 5000 with a scale of 2e-5 stands for
  // 0.1, and its fill of 65535 lies above the valid maximum of 65527.
  const auto packed = [&](double scale, double fill, double vmax) {
    return std::vector<Attribute>{real_att("scale_factor", {scale}), real_att("add_offset", {0.0}),
                                  real_att("_FillValue", {fill}), real_att("valid_min", {0.0}),
                                  real_att("valid_max", {vmax})};
  };
  if (role == Role::observation) {
    for (const char* band : {"M03", "M05", "M11"}) {
      f.variables.push_back(viirs_variable(r, "observation_data", band, Type::u16, lines, pixels,
                                           5000.0, packed(2e-5, 65535.0, 65527.0)));
      if (r.rarely(3)) {
        f.variables.push_back(viirs_variable(r, "observation_data",
                                             (std::string(band) + "_quality_flags").c_str(),
                                             Type::u16, lines, pixels, 0.0, {}));
      }
    }
    Variable scans;
    scans.group = "scan_line_attributes";
    scans.name = "scan_start_time";
    scans.type = Type::f64;
    // Rounds up to whole scans of 16 lines: 24 lines give 39 / 16 = 2 scans, and a single line
    // still gives 1.
    scans.dims = {(lines + 15) / 16};
    scans.dim_names = {"number_of_scans"};
    r.fill(scans, 968920210.0);
    f.variables.push_back(scans);
  } else if (role == Role::geolocation) {
    const auto angle = [&](const char* name, double usual) {
      // The fill of -32768 lies below valid_min, and the maximum of 18000 stands for 180 degrees.
      auto a = packed(0.01, -32768.0, 18000.0);
      a.push_back(text_att("units", "degrees"));
      f.variables.push_back(
          viirs_variable(r, "geolocation_data", name, Type::i16, lines, pixels, usual, a));
    };
    angle("solar_zenith", 3500.0);
    angle("solar_azimuth", 15000.0);
    angle("sensor_zenith", 2000.0);
    angle("sensor_azimuth", 3000.0);
    f.variables.push_back(
        viirs_variable(r, "geolocation_data", "latitude", Type::f32, lines, pixels, -10.2,
                       {text_att("units", "degrees_north"), real_att("_FillValue", {-999.0})}));
    f.variables.push_back(
        viirs_variable(r, "geolocation_data", "longitude", Type::f32, lines, pixels, -60.3,
                       {text_att("units", "degrees_east"), real_att("_FillValue", {-999.0})}));
    f.variables.push_back(
        viirs_variable(r, "geolocation_data", "height", Type::i16, lines, pixels, 200.0,
                       {text_att("units", "m"), real_att("_FillValue", {-32768.0})}));
    f.variables.push_back(viirs_variable(r, "geolocation_data", "land_water_mask", Type::u8, lines,
                                         pixels, 1.0, {real_att("_FillValue", {255.0})}));
  } else {
    f.variables.push_back(
        viirs_variable(r, "geophysical_data", "Integer_Cloud_Mask", Type::i8, lines, pixels, 3.0,
                       {real_att("_FillValue", {-1.0}), real_att("valid_min", {0.0}),
                        real_att("valid_max", {3.0})}));
  }
  return f;
}

// Has no default case, so a compiler can warn when a new Type is not handled. The return after the
// switch only serves a value outside the enumerators.
nc_type nc_type_of(Type t) {
  switch (t) {
    case Type::i8:
      return NC_BYTE;
    case Type::u8:
      return NC_UBYTE;
    case Type::i16:
      return NC_SHORT;
    case Type::u16:
      return NC_USHORT;
    case Type::i32:
      return NC_INT;
    case Type::f32:
      return NC_FLOAT;
    case Type::f64:
      return NC_DOUBLE;
    case Type::text:
      return NC_CHAR;
  }
  return NC_CHAR;
}

// Text is passed with its size, so a zero byte inside it is kept. Numbers are held as doubles and
// converted by the library to the attribute's type; any status other than NC_NOERR makes the whole
// file count as refused.
bool put_attribute(int grp, int var, const Attribute& a) {
  if (a.type == Type::text)
    return nc_put_att_text(grp, var, a.name.c_str(), a.text.size(), a.text.data()) == NC_NOERR;
  return nc_put_att_double(grp, var, a.name.c_str(), nc_type_of(a.type), a.values.size(),
                           a.values.data()) == NC_NOERR;
}

// Writes a VIIRS file through netCDF-4; false when the library refuses it.
bool write_netcdf(const std::string& path, const FileRecipe& r) {
  int id = -1;
  if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &id) != NC_NOERR) return false;
  // Turns off prefilling, so a variable that is declared but left unwritten isn't filled by the
  // library first.
  bool ok = nc_set_fill(id, NC_NOFILL, nullptr) == NC_NOERR;
  for (const Attribute& a : r.globals) ok = ok && put_attribute(id, NC_GLOBAL, a);
  // Dimensions are defined in the root group, where the variables of every group can use them, and
  // are looked up here by name.
  std::map<std::string, int> dims;
  std::map<std::string, int> groups;
  std::vector<std::pair<int, int>> ids;
  for (const Variable& v : r.variables) {
    if (!ok) break;
    std::vector<int> d;
    for (std::size_t k = 0; k < v.dims.size() && ok; ++k) {
      // A variable of another length than the others on its dimension
      // gets a dimension of its own.
      std::string name = v.dim_names[k];
      auto it = dims.find(name);
      std::size_t len = 0;
      // For example, once number_of_pixels is 12, a variable 7 wide uses number_of_pixels_7. The
      // length is part of the new name, so a later variable of the same width can share it without
      // another check.
      if (it != dims.end() && nc_inq_dimlen(id, it->second, &len) == NC_NOERR && len != v.dims[k]) {
        name += "_" + std::to_string(v.dims[k]);
        it = dims.find(name);
      }
      if (it == dims.end()) {
        int dim = -1;
        // A length of 0 is NC_UNLIMITED to the library, so an empty variable gets an unlimited
        // dimension that holds no records.
        ok = nc_def_dim(id, name.c_str(), v.dims[k], &dim) == NC_NOERR;
        it = dims.emplace(name, dim).first;
      }
      d.push_back(it->second);
    }
    auto g = groups.find(v.group);
    if (ok && g == groups.end()) {
      int grp = -1;
      ok = nc_def_grp(id, v.group.c_str(), &grp) == NC_NOERR;
      g = groups.emplace(v.group, grp).first;
    }
    int var = -1;
    ok = ok && nc_def_var(g->second, v.name.c_str(), nc_type_of(v.type), static_cast<int>(d.size()),
                          d.data(), &var) == NC_NOERR;
    // No shuffle, deflate at level 1. Compression implies chunked storage, which is what lets a
    // huge variable be declared without space being set aside for it.
    if (ok && v.deflated) ok = nc_def_var_deflate(g->second, var, 0, 1, 1) == NC_NOERR;
    for (const Attribute& a : v.attributes) ok = ok && put_attribute(g->second, var, a);
    ids.emplace_back(g->second, var);
  }
  ok = ok && nc_enddef(id) == NC_NOERR;
  // Data goes in only after all definitions are closed. `ids` runs parallel to the variables, so
  // the same k finds the handle and the bytes.
  for (std::size_t k = 0; k < r.variables.size() && ok; ++k) {
    const Variable& v = r.variables[k];
    if (v.written && !v.bytes.empty())
      ok = nc_put_var(ids[k].first, ids[k].second, v.bytes.data()) == NC_NOERR;
  }
  // The close comes first in the expression so that the file is closed even when an earlier step
  // failed; a failed close also rejects the file.
  return nc_close(id) == NC_NOERR && ok;
}

// ---------------------------------------------------------------- MODIS

std::string odl_object(const std::string& name, const std::string& value) {
  return "    OBJECT                 = " + name + "\n      NUM_VAL              = 1\n" +
         "      VALUE                = \"" + value + "\"\n    END_OBJECT             = " + name +
         "\n\n";
}

// Unlike viirs_variable(), it takes the shape as given, because band sets and the cloud mask have
// three dimensions with the pixel dimension last. Group and dimension names stay unset.
Variable modis_data_set(Recipe& r, const char* name, Type type, std::vector<std::size_t> dims,
                        double usual, std::vector<Attribute> attributes) {
  Variable v;
  v.name = name;
  v.type = type;
  v.dims = std::move(dims);
  v.attributes = std::move(attributes);
  r.fill(v, usual);
  return v;
}

FileRecipe modis_file(Recipe& r, aod::sensors::Role role, std::size_t lines, std::size_t pixels) {
  using aod::sensors::Role;
  const std::string product = role == Role::observation   ? "MOD021KM"
                              : role == Role::geolocation ? "MOD03"
                                                          : "MOD35_L2";
  FileRecipe f;
  f.name = file_name(r, product, ".hdf");
  const Times t = granule_time(r);
  // The inventory is plain ODL text with nested GROUP and OBJECT blocks. The date and time come
  // from the same draw, so they agree with each other unless the text is edited further down.
  std::string core =
      "\nGROUP                  = INVENTORYMETADATA\n  GROUPTYPE            = MASTERGROUP\n\n" +
      odl_object("SHORTNAME", r.pick_or<std::string>(product, {"MYD03", "MOD021KM", ""})) +
      "  GROUP                  = RANGEDATETIME\n\n" + odl_object("RANGEBEGINNINGDATE", t.date) +
      odl_object("RANGEBEGINNINGTIME", t.time) + odl_object("RANGEENDINGDATE", t.date) +
      odl_object("RANGEENDINGTIME", "08:35:00.000") +
      "  END_GROUP              = RANGEDATETIME\n\n";
  if (r.rarely(4))
    core +=
        odl_object("ASSOCIATEDPLATFORMSHORTNAME", r.pick_or<std::string>("Terra", {"Aqua", ""}));
  if (r.rarely(4))
    core += odl_object("ASSOCIATEDINSTRUMENTSHORTNAME", r.pick_or<std::string>("MODIS", {"VIIRS"}));
  core += "END_GROUP              = INVENTORYMETADATA\n\nEND\n";
  // Edits the finished text, so a change can hit a keyword, a quote or an END line as well as a
  // value.
  if (r.rarely(6)) core = r.edited(core);
  if (!r.rarely(32)) f.globals.push_back(text_att("CoreMetadata.0", core));
  if (r.rarely(4)) {
    const std::string structure =
        "GROUP=SwathStructure\n\tGROUP=SWATH_1\n\t\tSwathName=\"MODIS_SWATH_Type_L1B\"\n"
        "\t\tGROUP=Dimension\n\t\t\tOBJECT=Dimension_1\n\t\t\t\tDimensionName=\"10*nscans\"\n"
        "\t\t\t\tSize=" +
        std::to_string(lines) +
        "\n\t\t\tEND_OBJECT=Dimension_1\n\t\tEND_GROUP=Dimension\n"
        "\tEND_GROUP=SWATH_1\nEND_GROUP=SwathStructure\nEND\n";
    f.globals.push_back(
        text_att("StructMetadata.0", r.rarely(3) ? r.edited(structure) : structure));
  }
  if (role == Role::observation) {
    // `bands` sizes the first dimension and the lists of scales and offsets, and has to equal the
    // number of names in `band_names`. By the product's rule, scale x (stored - offset), the usual
    // 2000 gives 5.3e-5 x 1900, about 0.1.
    const auto band_set = [&](const char* name, std::size_t bands, const char* band_names,
                              double scale) {
      std::vector<Attribute> a{text_att("band_names", band_names),
                               real_att("valid_range", {0.0, 32767.0}, Type::u16),
                               real_att("_FillValue", {65535.0}, Type::u16),
                               real_att("reflectance_scales", std::vector<double>(bands, scale)),
                               real_att("reflectance_offsets", std::vector<double>(bands, 100.0))};
      f.variables.push_back(modis_data_set(r, name, Type::u16, {bands, lines, pixels}, 2000.0, a));
      if (r.rarely(3)) {
        f.variables.push_back(
            modis_data_set(r, (std::string(name) + "_Uncert_Indexes").c_str(), Type::u8,
                           {bands, lines, pixels}, 3.0,
                           {real_att("specified_uncertainty", std::vector<double>(bands, 1.5)),
                            real_att("scaling_factor", std::vector<double>(bands, 6.0))}));
      }
    };
    band_set("EV_250_Aggr1km_RefSB", 2, "1,2", 5.3e-5);
    band_set("EV_500_Aggr1km_RefSB", 5, "3,4,5,6,7", 5.2e-5);
    // Scans are 10 lines here, rounded up: 24 lines give 33 / 10 = 3 values.
    f.variables.push_back(
        modis_data_set(r, "EV start time", Type::f64, {(lines + 9) / 10}, 968920210.0, {}));
  } else if (role == Role::geolocation) {
    // Unlike the VIIRS angles, these carry a double scale, no offset and no units, and a valid
    // range that runs both ways, from -180 to 180 degrees.
    const auto angle = [&](const char* name, double usual) {
      f.variables.push_back(
          modis_data_set(r, name, Type::i16, {lines, pixels}, usual,
                         {real_att("scale_factor", {0.01}, Type::f64),
                          real_att("_FillValue", {-32767.0}, Type::i16),
                          real_att("valid_range", {-18000.0, 18000.0}, Type::i16)}));
    };
    angle("SolarZenith", 3500.0);
    angle("SolarAzimuth", 15000.0);
    angle("SensorZenith", 2000.0);
    angle("SensorAzimuth", 3000.0);
    f.variables.push_back(modis_data_set(r, "Latitude", Type::f32, {lines, pixels}, -10.2,
                                         {real_att("_FillValue", {-999.0})}));
    f.variables.push_back(modis_data_set(r, "Longitude", Type::f32, {lines, pixels}, -60.3,
                                         {real_att("_FillValue", {-999.0})}));
    f.variables.push_back(
        modis_data_set(r, "Height", Type::i16, {lines, pixels}, 200.0,
                       {text_att("units", "m"), real_att("_FillValue", {-32767.0}, Type::i16)}));
    f.variables.push_back(modis_data_set(r, "Land/SeaMask", Type::u8, {lines, pixels}, 1.0,
                                         {real_att("_FillValue", {221.0}, Type::u8)}));
  } else {
    // Byte 0: determined, confident clear.
    f.variables.push_back(modis_data_set(r, "Cloud_Mask", Type::i8, {6, lines, pixels}, 7.0, {}));
  }
  return f;
}

// The pixels go nowhere: the pipeline's counts are the property.
class NoSink final : public aod::pipeline::PixelSink {
 public:
  void encode(aod::pipeline::PixelBlock&) const override {}
  void write(aod::pipeline::PixelBlock&) override {}
};

}  // namespace

// Runs one input: clears the directory, writes the files of the set, opens them as a scene, checks
// a full decode of it, then sends the same scene through the pipeline. Any file that can't be
// written ends the input early, as there is no complete set to test.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using aod::sensors::Role;
  static const fs::path dir = scratch();
  std::error_code ec;
  // Removes the files of the previous input, whose names may differ. The error code keeps a failed
  // removal from throwing.
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  FuzzedDataProvider in(data, size);
  Recipe r(in);
  const bool modis = in.ConsumeBool();
  std::size_t lines = in.ConsumeIntegralInRange<std::size_t>(1, kMaxLines);
  std::size_t pixels = in.ConsumeIntegralInRange<std::size_t>(1, kMaxPixels);
  // Drawn after the normal shape, so the two earlier draws are used up either way. Files with this
  // shape hold no data for it, and the check on the scene's size below expects a refusal or a
  // scene within the normal limits.
  if (r.rarely(48)) lines = pixels = kHuge;
  const bool with_mask = in.ConsumeBool();
  std::vector<std::string> paths;
  // The order matters: the mask is written last, so paths.back() is the mask when there is one,
  // and removing it leaves the observation and geolocation files.
  for (const Role role : {Role::observation, Role::geolocation, Role::cloud_mask}) {
    if (role == Role::cloud_mask && !with_mask) break;
    FileRecipe f = modis ? modis_file(r, role, lines, pixels) : viirs_file(r, role, lines, pixels);
    const std::string path = (dir / f.name).string();
    for (const std::string& p : paths) {
      // Names are drawn separately for each role and can coincide; writing the second file would
      // replace the first.
      if (p == path) return 0;  // two files of one name
    }
    if (!(modis ? aod::fuzz::write_hdf4(path, f) : write_netcdf(path, f))) return 0;
    paths.push_back(path);
  }
  const std::optional<std::string> mask =
      with_mask ? std::optional<std::string>(paths.back()) : std::nullopt;
  if (with_mask) paths.pop_back();
  // Only GranuleError is an accepted refusal. Anything else thrown from here escapes, and the
  // fuzzer reports it as a crash.
  try {
    aod::sensors::L1bScene scene(paths, mask);
    // A scene holds no more pixels than the files hold.
    if (scene.rows() > kMaxLines || scene.row_pixels() > kMaxPixels) aod::fuzz::property_failed();
    // Requested before the rows are read. Whether the scene really has its own uncertainty is
    // asked again further down, because the files may not provide it.
    if (in.ConsumeBool()) scene.read_own_uncertainty();
    aod::granule::RawRows raw;
    scene.read_raw(0, scene.rows(), raw);
    const std::size_t n = scene.rows() * scene.row_pixels();
    std::vector<aod::PixelInput> pixel(n);
    std::vector<std::uint8_t> screen(n);
    std::vector<std::int8_t> land(n);
    std::vector<std::int8_t> cloud(n);
    std::vector<aod::GivenUncertainty> sigma(n);
    scene.decode(raw, pixel, screen);
    scene.mask_classes(raw, land, cloud);
    if (scene.has_own_uncertainty()) scene.decode_own_uncertainty(raw, pixel, sigma);
    for (std::size_t i = 0; i < n; ++i) {
      // -1 is the value for no class, so it passes alongside 0 to 7 for land and 0 to 3 for cloud.
      if (land[i] < -1 || land[i] > 7 || cloud[i] < -1 || cloud[i] > 3)
        aod::fuzz::property_failed();
    }
    std::mutex library;
    aod::runs::SwathSource source(scene, 8, library);
    NoSink sink;
    // The tables are chosen by the instrument the scene reports, and are loaded only once a scene
    // has been accepted.
    const aod::pipeline::Counts counts =
        aod::pipeline::run_pipeline(tables(scene.instrument()), source, sink, 1);
    // Compares the pipeline's count with the scene's own number of pixels, so a pixel dropped or
    // counted twice shows up here.
    if (counts.rows() != n) aod::fuzz::property_failed();
  } catch (const aod::granule::GranuleError&) {
    // Refused with a message: what a bad set gets.
  }
  return 0;
}

// The libraries leak on some refused definitions; their leaks are not
// this program's.
extern "C" const char* __lsan_default_suppressions() {
  // One pattern per line, each naming a library. A leak is hidden when a frame of its allocation
  // stack matches, so leaks with no frame in these libraries are still reported.
  return "leak:libnetcdf.so\nleak:libhdf5_serial.so\nleak:libhdf5.so\nleak:libmfhdfalt.so\nleak:"
         "libdfalt.so\n";
}
