// The VIIRS L1B files, NetCDF-4 with groups, through the netCDF library:
//   observation (VNP02MOD, VJ102MOD, VJ202MOD): observation_data/M03, M05,
//     M11, reflectance factors packed as unsigned 16-bit integers with
//     scale_factor, add_offset, valid_min, valid_max and _FillValue (the
//     values above valid_max are the product's flag codes), and
//     observation_data/Mxx_quality_flags where present;
//   geolocation (VNP03MOD, VJ103MOD, VJ203MOD): geolocation_data/latitude,
//     longitude, height (metres), sensor_zenith, sensor_azimuth,
//     solar_zenith, solar_azimuth (packed with scale_factor) and
//     land_water_mask;
//   cloud mask (CLDMSK_L2_VIIRS_*): geophysical_data/Integer_Cloud_Mask.
// Every file is on the dimensions number_of_lines and number_of_pixels and
// says its granule's time in the global attribute time_coverage_start (and
// time_coverage_end), its satellite in the attribute platform; the file's
// name must not contradict them.
#include <hdf5.h>
#include <netcdf.h>
#include <netcdf_filter.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "granule/netcdf_check.h"
#include "sensors/product_file.h"

namespace aod::sensors {

namespace {

using granule::GranuleError;
using granule::nc_check;

// Gives nothing, without throwing, when the attribute is absent, is not of type NC_CHAR or cannot
// be read; the caller decides whether that matters. Trailing NULs are dropped so that a value
// stored with its terminator still compares equal to a plain literal.
std::optional<std::string> text_attribute(int grp, int var, const char* name) {
  nc_type type = NC_NAT;
  std::size_t len = 0;
  if (nc_inq_att(grp, var, name, &type, &len) != NC_NOERR || type != NC_CHAR) return std::nullopt;
  std::string s(len, '\0');
  if (nc_get_att_text(grp, var, name, s.data()) != NC_NOERR) return std::nullopt;
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Text, NC_STRING and user-defined types fall outside this list.
bool numeric(nc_type t) {
  return t == NC_BYTE || t == NC_UBYTE || t == NC_SHORT || t == NC_USHORT || t == NC_INT ||
         t == NC_UINT || t == NC_INT64 || t == NC_UINT64 || t == NC_FLOAT || t == NC_DOUBLE;
}

// The largest magnitude a stored value of an integer type can have; 0 for
// the reals.
double largest_stored(nc_type t) {
  // For signed types the magnitude is that of the most negative value, which is one more than the
  // largest positive: 128 for a byte that runs from -128 to 127.
  switch (t) {
    case NC_BYTE:
      return 128.0;
    case NC_UBYTE:
      return 255.0;
    case NC_SHORT:
      return 32768.0;
    case NC_USHORT:
      return 65535.0;
    case NC_INT:
      return 2147483648.0;
    case NC_UINT:
      return 4294967295.0;
    case NC_INT64:
      return 9223372036854775808.0;
    case NC_UINT64:
      return 18446744073709551615.0;
    default:
      return 0.0;
  }
}

// Deflate cannot shrink data by more than about 1032 to 1: a compressed
// variable declaring more values than that allows is not in the file.
constexpr double kMaxDeflateRatio = 1032.0;

// Borrows the group and variable ids of an open ViirsFile, so it can be read only while that file
// object is alive.
class NetcdfField final : public StoredField {
 public:
  NetcdfField(const std::string& path, int grp, int var) : path_(path), grp_(grp), var_(var) {}
  // Fills `out` row by row, so it needs room for count * pixels doubles. The library converts the
  // stored type to double but applies no scale_factor or add_offset; those travel separately in
  // the field's scale and offset.
  void read(std::size_t first, std::size_t count, double* out) const override {
    std::size_t start[2] = {first, 0};
    std::size_t edge[2] = {count, pixels};
    nc_check(nc_get_vara_double(grp_, var_, start, edge, out),
             path_ + ": " + name + ": cannot be read (a truncated or damaged file?)");
  }
  std::size_t pixels = 0;

 private:
  std::string path_;
  int grp_;
  int var_;
};

// The constructor only opens the file. open_viirs_file then sets the role, lines and pixels, which
// field() and variable() depend on, so no field can be asked for before that.
class ViirsFile final : public ProductFile {
 public:
  explicit ViirsFile(const std::string& p) {
    path = p;
    instrument = Instrument::viirs;
    nc_check(nc_open(p.c_str(), NC_NOWRITE, &ncid_), p + ": cannot be read as NetCDF");
    std::error_code ec;
    // Kept for check_stored, which weighs the declared sizes against it.
    file_bytes_ = std::filesystem::file_size(p, ec);
    if (ec) fail("cannot be read: " + ec.message());
  }
  ~ViirsFile() override {
    // Each handle is closed only if it was opened; the HDF5 one stays at -1 until stored_bytes
    // first needs it.
    if (h5_ >= 0) H5Fclose(h5_);
    if (ncid_ >= 0) nc_close(ncid_);
  }
  // A copy would close the same handles a second time.
  ViirsFile(const ViirsFile&) = delete;
  ViirsFile& operator=(const ViirsFile&) = delete;

  int ncid() const { return ncid_; }
  [[noreturn]] void fail(const std::string& what) const { throw GranuleError(path + ": " + what); }

  // Returns -1 for a group that is not there, so callers also use it to test for presence.
  int group(const char* name) const {
    int g = -1;
    return nc_inq_grp_ncid(ncid_, name, &g) == NC_NOERR ? g : -1;
  }

  // The values of variable `v` of group `g` (`full` in messages), of
  // `count` values of `type`, must be in the file: no more than it can
  // hold (declared dimensions of a small or truncated file), and written.
  void check_stored(int g, int v, const std::string& full, nc_type type, double count) const {
    std::size_t size = 0;
    nc_check(nc_inq_type(g, type, nullptr, &size), path + ": " + full);
    int shuffle = 0;
    int deflate = 0;
    int level = 0;
    nc_inq_var_deflate(g, v, &shuffle, &deflate, &level);
    // With a null id array the call reports only the number of filters. Compression other than
    // deflate is counted this way and gets the same allowance.
    std::size_t filters = 0;
    nc_inq_var_filter_ids(g, v, &filters, nullptr);
    // Worked out in doubles so that huge declared dimensions cannot wrap around an integer. For
    // example, 3232 x 3200 values of 2 bytes are 20684800 bytes: a deflated variable passes in a
    // file of 20044 bytes but not of 20043, while an unfiltered one needs a file of at least the
    // full 20684800.
    const double bytes = count * static_cast<double>(size);
    const double room =
        (deflate != 0 || filters > 0 ? kMaxDeflateRatio : 1.0) * static_cast<double>(file_bytes_);
    if (bytes > room) {
      fail(full + " declares " + std::to_string(static_cast<unsigned long long>(count)) +
           " values (" + std::to_string(static_cast<unsigned long long>(bytes)) +
           " bytes), more than a file of " + std::to_string(file_bytes_) +
           " bytes holds: it is truncated or damaged");
    }
    // Reading a variable that was never written succeeds in netCDF and yields fill values, so the
    // absence of data has to be found here.
    if (count > 0.0 && stored_bytes(full) == 0) {
      fail(full + " declares " + std::to_string(static_cast<unsigned long long>(count)) +
           " values but none is written: the file is damaged");
    }
  }

  // The variable `group`/`name`: 2-D on (number_of_lines, number_of_pixels)
  // of this file, numeric, with usable attributes.  A `scaled` variable of
  // integers must carry its scale_factor.
  std::unique_ptr<StoredField> variable(const char* group_name, const std::string& name,
                                        bool required = true, bool scaled = false) const {
    const std::string full = std::string(group_name) + "/" + name;
    const int g = group(group_name);
    int v = -1;
    // `required` only excuses a missing group or variable, which then gives null. A variable that
    // exists but has the wrong shape, type or attributes throws either way.
    if (g < 0 || nc_inq_varid(g, name.c_str(), &v) != NC_NOERR) {
      if (!required) return nullptr;
      fail("no variable " + full + " (is it the " + product + " product it appears to be?)");
    }
    nc_type type = NC_NAT;
    int nd = 0;
    // Room for the largest rank the library allows, since the ids are written before the rank is
    // checked.
    int dims[NC_MAX_VAR_DIMS];
    nc_check(nc_inq_var(g, v, nullptr, &type, &nd, dims, nullptr), path + ": " + full);
    if (!numeric(type)) fail(full + " is not numeric");
    if (nd != 2) fail(full + " has " + std::to_string(nd) + " dimensions where 2 are expected");
    std::size_t len[2] = {0, 0};
    for (int d = 0; d < 2; ++d) nc_check(nc_inq_dimlen(g, dims[d], &len[d]), path + ": " + full);
    // Compares lengths, not dimension names: first lines, then pixels. NetcdfField::read relies on
    // this when it asks for rows of `pixels` values.
    if (len[0] != lines || len[1] != pixels) {
      fail(full + " is " + std::to_string(len[0]) + " x " + std::to_string(len[1]) +
           " where the file's number_of_lines x number_of_pixels is " + std::to_string(lines) +
           " x " + std::to_string(pixels));
    }
    // Done before the field is handed out, so a caller does not size buffers or start reading for
    // data the file cannot hold.
    check_stored(g, v, full, type, static_cast<double>(len[0]) * static_cast<double>(len[1]));
    auto f = std::make_unique<NetcdfField>(path, g, v);
    f->name = full;
    f->pixels = pixels;
    // Reads a one-value numeric attribute as a double. Only absence gives nothing; text, or
    // several values, is an error rather than being treated as missing.
    const auto number = [&](const char* att) -> std::optional<double> {
      nc_type at = NC_NAT;
      std::size_t alen = 0;
      if (nc_inq_att(g, v, att, &at, &alen) != NC_NOERR) return std::nullopt;
      if (!numeric(at)) {
        fail(full + ": attribute " + att + " is " + (at == NC_CHAR ? "text" : "not a number") +
             " where a number is expected");
      }
      if (alen != 1) fail(full + ": attribute " + att + " holds " + std::to_string(alen) +
                          " values where 1 is expected");
      double x = 0.0;
      nc_check(nc_get_att_double(g, v, att, &x), path + ": " + full + ": " + att);
      return x;
    };
    const std::optional<double> scale = number("scale_factor");
    const std::optional<double> offset = number("add_offset");
    if (scale) {
      if (type == NC_FLOAT || type == NC_DOUBLE) {
        fail(full + " is stored as reals but carries a scale_factor: packed values must be "
                    "integers");
      }
      // A scale of the stored integer type is not a packing: the product
      // stores it as a real.
      nc_type st = NC_NAT;
      // Asked for separately because number() has already converted the value to double and lost
      // its stored type.
      nc_inq_atttype(g, v, "scale_factor", &st);
      if (st != NC_FLOAT && st != NC_DOUBLE) {
        fail(full + ": scale_factor is an integer where a real (float or double) is expected");
      }
      f->scale = *scale;
    } else if (scaled && type != NC_FLOAT && type != NC_DOUBLE) {
      // Applies only where the caller asked for a packed variable. Other integer variables, such
      // as masks and flags, pass without a scale.
      fail(full + ": no scale_factor: its integers are not values without it");
    }
    // Taken even when there is no scale_factor; the two attributes are independent here.
    if (offset) f->offset = *offset;
    // The packing is judged together with the largest magnitude the type can store, such as 65535
    // for NC_USHORT; reals pass 0.
    check_packing(path, *f, largest_stored(type), "scale_factor", "add_offset");
    f->fill = number("_FillValue");
    f->valid_min = number("valid_min");
    f->valid_max = number("valid_max");
    // Ordered comparisons with NaN are false, so such a bound could not limit anything. Only the
    // bounds are tested: a NaN _FillValue is let through.
    if ((f->valid_min && std::isnan(*f->valid_min)) ||
        (f->valid_max && std::isnan(*f->valid_max))) {
      fail(full + ": the valid range is not a number");
    }
    return f;
  }

  // Maps a quantity to a variable according to the file's role. A quantity that the role does not
  // hold leaves the switch and throws, so the result is never null.
  std::unique_ptr<StoredField> field(Quantity q) const override {
    switch (role) {
      case Role::observation: {
        const char* band = q == Quantity::refl466   ? "M03"
                           : q == Quantity::refl644 ? "M05"
                           : q == Quantity::refl212 ? "M11"
                                                    : nullptr;
        if (band == nullptr) break;
        auto f = variable("observation_data", band, true, true);
        // Reflectance factors have no dimension, so an empty units text is accepted beside '1' and
        // 'none'.
        check_units(*f, "observation_data", band, {"1", "none", ""});
        return f;
      }
      case Role::geolocation: {
        const char* name = nullptr;
        switch (q) {
          case Quantity::solar_zenith: name = "solar_zenith"; break;
          case Quantity::solar_azimuth: name = "solar_azimuth"; break;
          case Quantity::view_zenith: name = "sensor_zenith"; break;
          case Quantity::view_azimuth: name = "sensor_azimuth"; break;
          case Quantity::longitude: name = "longitude"; break;
          case Quantity::latitude: name = "latitude"; break;
          case Quantity::height_m: name = "height"; break;
          case Quantity::land_water: name = "land_water_mask"; break;
          default: break;
        }
        if (name == nullptr) break;
        // The angles are packed as integers with their scale.
        const bool angle = q == Quantity::solar_zenith || q == Quantity::solar_azimuth ||
                           q == Quantity::view_zenith || q == Quantity::view_azimuth;
        // Angles stored as integers must have a scale_factor. Height, latitude, longitude and the
        // land-water mask may be integers without one.
        auto f = variable("geolocation_data", name, true, angle);
        if (q == Quantity::height_m) {
          check_units(*f, "geolocation_data", name, {"m", "meters", "metres", "meter", "metre"});
        } else if (q == Quantity::longitude) {
          check_units(*f, "geolocation_data", name, {"degrees_east", "degrees"});
        } else if (q == Quantity::latitude) {
          // The land-water mask is left out of the chain because it is a code without units; what
          // remains for the last branch is the four angles.
          check_units(*f, "geolocation_data", name, {"degrees_north", "degrees"});
        } else if (q != Quantity::land_water) {
          check_units(*f, "geolocation_data", name, {"degrees"});
        }
        return f;
      }
      case Role::cloud_mask:
        // Integer codes: neither a scale nor units are asked for.
        if (q == Quantity::cloud) return variable("geophysical_data", "Integer_Cloud_Mask");
        break;
    }
    fail("holds no field of that quantity");
  }

  // Null when the file has no such flags, which is not an error. A band other than refl466 and
  // refl644 is taken as M11, so callers must pass one of the three reflectance bands.
  std::unique_ptr<StoredField> quality(Quantity band) const override {
    const char* name = band == Quantity::refl466   ? "M03_quality_flags"
                       : band == Quantity::refl644 ? "M05_quality_flags"
                                                   : "M11_quality_flags";
    auto f = variable("observation_data", name, false);
    if (f) {
      // The flags are bits: any bit set makes the band's value unusable.
      f->fill.reset();
      // With no lower bound and a maximum of 0, a stored 0 is within range and a stored 4, one bit
      // set, is above it. The file's own fill and range are discarded so that they cannot change
      // this.
      f->valid_min.reset();
      f->valid_max = 0.0;
    }
    return f;
  }

 private:
  // An absent units attribute is accepted; a present one must be one of
  // `allowed`.
  void check_units(const StoredField& f, const char* group_name, const char* name,
                   std::initializer_list<const char*> allowed) const {
    const int g = group(group_name);
    int v = -1;
    nc_inq_varid(g, name, &v);
    // Units that are not of type NC_CHAR come back as nothing and so count as absent.
    const std::optional<std::string> u = text_attribute(g, v, "units");
    if (!u) return;
    for (const char* a : allowed) {
      if (*u == a) return;
    }
    // Builds the message's list of accepted units, for example 'degrees_east', 'degrees'.
    std::string list;
    for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + "'" + a + "'";
    fail(f.name + ": units '" + *u + "' where " + list + " are expected");
  }

  // The bytes HDF5 stores for the variable at `full` ("group/name"); 0
  // when none is written, 1 when the file cannot be looked at that way.
  std::uint64_t stored_bytes(const std::string& full) const {
    // Stops HDF5 from printing its error stack; failures below are answered by the return value
    // instead.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    // Opened on the first call and kept for the next ones, next to the netCDF handle on the same
    // file. That is why h5_ is mutable in a const method.
    if (h5_ < 0) h5_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (h5_ < 0) return 1;
    const hid_t d = H5Dopen2(h5_, ("/" + full).c_str(), H5P_DEFAULT);
    // 1 stands for unknown: check_stored refuses only 0, so a file is not rejected merely because
    // this second view of it fails.
    if (d < 0) return 1;
    const hsize_t n = H5Dget_storage_size(d);
    H5Dclose(d);
    return n;
  }

  int ncid_ = -1;
  std::uint64_t file_bytes_ = 0;
  mutable hid_t h5_ = -1;
};

// Looks in the root group first and then in the data groups in the order listed, taking the first
// match. Groups the file does not have are skipped, and a name found nowhere is an error.
std::size_t dimension(const ViirsFile& f, const char* name) {
  int d = -1;
  std::size_t len = 0;
  // The dimensions may be defined in the root group or in a data group.
  if (nc_inq_dimid(f.ncid(), name, &d) != NC_NOERR) {
    for (const char* g : {"observation_data", "geolocation_data", "geophysical_data"}) {
      const int gid = f.group(g);
      if (gid >= 0 && nc_inq_dimid(gid, name, &d) == NC_NOERR) break;
    }
  }
  if (d < 0) f.fail(std::string("no dimension ") + name);
  nc_check(nc_inq_dimlen(f.ncid(), d, &len), f.path + ": dimension " + name);
  return len;
}

// scan_line_attributes/scan_start_time, one per scan; none where the
// file has no such variable.
std::vector<double> scan_start_times(const ViirsFile& f) {
  const int g = f.group("scan_line_attributes");
  int v = -1;
  // A missing variable gives an empty list, while one that is present but malformed throws.
  if (g < 0 || nc_inq_varid(g, "scan_start_time", &v) != NC_NOERR) return {};
  int rank = 0;
  nc_check(nc_inq_varndims(g, v, &rank), f.path + ": scan_line_attributes/scan_start_time");
  // Must come before nc_inq_vardimid, which writes one id per dimension: a rank of 2 would write
  // past the single int `d`.
  if (rank != 1) f.fail("scan_line_attributes/scan_start_time is not one value per scan");
  int d = -1;
  std::size_t scans = 0;
  nc_check(nc_inq_vardimid(g, v, &d), f.path + ": scan_line_attributes/scan_start_time");
  nc_check(nc_inq_dimlen(g, d, &scans), f.path + ": scan_line_attributes/scan_start_time");
  nc_type type = NC_NAT;
  nc_check(nc_inq_vartype(g, v, &type), f.path + ": scan_line_attributes/scan_start_time");
  if (!numeric(type)) f.fail("scan_line_attributes/scan_start_time is not numeric");
  // Checked before the vector is allocated, so a damaged scan count cannot ask for memory the file
  // could never fill.
  f.check_stored(g, v, "scan_line_attributes/scan_start_time", type, static_cast<double>(scans));
  std::vector<double> times(scans);
  if (scans > 0) {
    nc_check(nc_get_var_double(g, v, times.data()),
             f.path + ": scan_line_attributes/scan_start_time");
  }
  return times;
}

}  // namespace

// Returns null only for a file that is not NetCDF; a NetCDF file that does not fit one of the
// three VIIRS roles throws. The steps are ordered: role and product, then dimensions, then the
// metadata, and the fields last, because variable() compares them with lines and pixels.
std::unique_ptr<ProductFile> open_viirs_file(const std::string& path) {
  if (!pipeline::is_netcdf_file(path)) return nullptr;
  auto f = std::make_unique<ViirsFile>(path);
  const std::string name = std::filesystem::path(path).filename().string();
  const std::optional<std::string> product_name = text_attribute(f->ncid(), NC_GLOBAL, "product_name");
  // The product is the part of this label before the first dot, so VNP02MOD.nc gives VNP02MOD; a
  // label without a dot is used whole.
  const std::string label = product_name ? *product_name : name;
  // The order of these tests matters when a file has more than one of the groups: geolocation_data
  // is tried last, so an observation or cloud mask file that also carries it keeps its own role.
  if (f->group("observation_data") >= 0) {
    f->role = Role::observation;
    f->product = label.substr(0, label.find('.'));
    int v = -1;
    // Refused only when both M03 and M05 are missing. A file that lacks just one band gets past
    // this point, and variable() reports the band when it is asked for.
    if (nc_inq_varid(f->group("observation_data"), "M03", &v) != NC_NOERR &&
        nc_inq_varid(f->group("observation_data"), "M05", &v) != NC_NOERR) {
      f->fail("an observation_data group without moderate-resolution bands (M03, M05, M11): "
              "not a VNP02MOD/VJ102MOD observation file");
    }
  } else if (f->group("geophysical_data") >= 0) {
    f->role = Role::cloud_mask;
    f->product = label.substr(0, label.find('.'));
  } else if (f->group("geolocation_data") >= 0) {
    f->role = Role::geolocation;
    f->product = label.substr(0, label.find('.'));
  } else {
    f->fail("neither a VIIRS observation (observation_data), geolocation (geolocation_data) nor "
            "cloud mask (geophysical_data) file");
  }
  f->lines = dimension(*f, "number_of_lines");
  f->pixels = dimension(*f, "number_of_pixels");
  const std::optional<std::string> start = text_attribute(f->ncid(), NC_GLOBAL, "time_coverage_start");
  // Only the start time is indispensable, since the month is derived from it. A missing end time
  // or platform becomes an empty string.
  if (!start) f->fail("no global attribute time_coverage_start: the granule's time is unknown");
  f->start_time = *start;
  f->end_time = text_attribute(f->ncid(), NC_GLOBAL, "time_coverage_end").value_or("");
  f->platform = text_attribute(f->ncid(), NC_GLOBAL, "platform").value_or("");
  // A file without this attribute is accepted; only a different instrument name is refused.
  if (const std::optional<std::string> instrument =
          text_attribute(f->ncid(), NC_GLOBAL, "instrument");
      instrument && *instrument != "VIIRS") {
    f->fail("its global attribute instrument is '" + *instrument + "': not a VIIRS file");
  }
  check_metadata_against_name(*f, "time_coverage_start");
  if (f->role == Role::observation) {
    // The moderate-resolution bands sweep 16 lines at a time, so 3232 lines are 202 scans. The
    // start times are read as stored, and their number is not compared with the lines here.
    f->lines_per_scan = 16;
    f->scan_start_tai93 = scan_start_times(*f);
  }
  check_fields(*f);
  f->month = month_of_date(*start);
  // month_of_date answers 0 for text it cannot take as a date, so a file without a usable month is
  // never returned.
  if (f->month == 0) {
    f->fail("time_coverage_start '" + *start + "' is not a date YYYY-MM-DDThh:mm:ss");
  }
  return f;
}

}  // namespace aod::sensors
