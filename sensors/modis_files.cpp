// The MODIS files, HDF4, through the HDF4 library (Debian's build that can
// link beside the netCDF library):
//   observation (MOD021KM, MYD021KM): band 1 (0.645 um) of
//     EV_250_Aggr1km_RefSB, bands 3 (0.469 um) and 7 (2.13 um) of
//     EV_500_Aggr1km_RefSB, unsigned 16-bit scaled integers whose
//     reflectance factor is reflectance_scales * (SI - reflectance_offsets)
//     per band; a value above valid_range is a flag, not data; beside
//     each, <name>_Uncert_Indexes, the bands' per-pixel uncertainty index
//     (read when the run asks for an uncertainty);
//   geolocation (MOD03, MYD03): Latitude, Longitude, Height (metres),
//     SensorZenith, SensorAzimuth, SolarZenith, SolarAzimuth (scaled by
//     their scale_factor) and Land/SeaMask;
//   cloud mask (MOD35_L2, MYD35_L2): Cloud_Mask, byte 0: bit 0 the
//     determination, bits 1-2 the clear-sky confidence.
// The granule's time, month, product and platform come from the ECS
// inventory metadata (the global attribute CoreMetadata.0, ODL:
// RANGEBEGINNINGDATE and RANGEBEGINNINGTIME, SHORTNAME,
// ASSOCIATEDPLATFORMSHORTNAME), which the file's name must not contradict.
#include <mfhdf.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "granule/granule_reader.h"
#include "sensors/hdf4_layout.h"
#include "sensors/odl.h"
#include "sensors/product_file.h"

namespace aod::sensors {

namespace {

using granule::GranuleError;

bool integer_type(int32 t) {
  return t == DFNT_INT8 || t == DFNT_UINT8 || t == DFNT_INT16 || t == DFNT_UINT16 ||
         t == DFNT_INT32 || t == DFNT_UINT32 || t == DFNT_CHAR8 || t == DFNT_UCHAR8;
}
bool real_type(int32 t) { return t == DFNT_FLOAT32 || t == DFNT_FLOAT64; }
bool text_type(int32 t) { return t == DFNT_CHAR8 || t == DFNT_UCHAR8; }

// The largest magnitude a stored value of an integer type can have.
double largest_stored(int32 t) {
  switch (t) {
    case DFNT_INT8:
    case DFNT_CHAR8:
      return 128.0;
    case DFNT_UINT8:
    case DFNT_UCHAR8:
      return 255.0;
    case DFNT_INT16:
      return 32768.0;
    case DFNT_UINT16:
      return 65535.0;
    case DFNT_INT32:
      return 2147483648.0;
    case DFNT_UINT32:
      return 4294967295.0;
    default:
      return 0.0;
  }
}

// Deflate cannot shrink data by more than about 1032 to 1 (nor the HDF4
// library's other codings by more): a compressed data set declaring more
// values than that allows is not in the file.
constexpr double kMaxCompressionRatio = 1032.0;

// The values of a numeric attribute as doubles.
std::vector<double> to_doubles(const std::vector<unsigned char>& buf, int32 type, int32 count) {
  // `count` is the number of values, not bytes, so `buf` must hold count times the type's size. A
  // type without a case below leaves its values at 0.0, which is why data_set checks the type with
  // integer_type and real_type first.
  std::vector<double> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The buffer is plain bytes with no alignment for wider types, so each value is copied out
    // with memcpy instead of read through a cast pointer. For DFNT_INT16, value 3 comes from bytes
    // 6 and 7.
    const unsigned char* p = buf.data();
    switch (type) {
      case DFNT_INT8: { int8 v; std::memcpy(&v, p + i, 1); out[i] = v; break; }
      // Going through signed char gives the same result whether or not the platform's char is
      // signed: a stored byte 0xFF becomes -1.0, not 255.0.
      case DFNT_CHAR8: { char8 v; std::memcpy(&v, p + i, 1); out[i] = static_cast<signed char>(v); break; }
      case DFNT_UINT8: case DFNT_UCHAR8: { uint8 v; std::memcpy(&v, p + i, 1); out[i] = v; break; }
      case DFNT_INT16: { int16 v; std::memcpy(&v, p + 2 * i, 2); out[i] = v; break; }
      case DFNT_UINT16: { uint16 v; std::memcpy(&v, p + 2 * i, 2); out[i] = v; break; }
      case DFNT_INT32: { int32 v; std::memcpy(&v, p + 4 * i, 4); out[i] = v; break; }
      case DFNT_UINT32: { uint32 v; std::memcpy(&v, p + 4 * i, 4); out[i] = v; break; }
      case DFNT_FLOAT32: { float32 v; std::memcpy(&v, p + 4 * i, 4); out[i] = static_cast<double>(v); break; }
      case DFNT_FLOAT64: { float64 v; std::memcpy(&v, p + 8 * i, 8); out[i] = v; break; }
      default: break;
    }
  }
  return out;
}

// A type's name as messages show it.
std::string type_name(int32 t) {
  switch (t) {
    case DFNT_INT8:
      return "int8";
    case DFNT_UINT8:
      return "uint8";
    case DFNT_CHAR8:
      return "char8";
    case DFNT_UCHAR8:
      return "uchar8";
    case DFNT_INT16:
      return "int16";
    case DFNT_UINT16:
      return "uint16";
    case DFNT_INT32:
      return "int32";
    case DFNT_UINT32:
      return "uint32";
    case DFNT_FLOAT32:
      return "float32";
    case DFNT_FLOAT64:
      return "float64";
    default:
      return "HDF4 type " + std::to_string(t);
  }
}

// The bytes of a value of a type; 0 for a type the library does not know.
std::size_t type_size(int32 t) {
  const int32 n = DFKNTsize(t);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// An attribute of an object (a file or a data set), by name.
struct Attribute {
  int32 type = 0;
  int32 count = 0;
  std::vector<unsigned char> bytes;
  std::string text() const {
    std::string s(bytes.begin(), bytes.end());
    while (!s.empty() && s.back() == '\0') s.pop_back();
    return s;
  }
};
// An attribute of an object (the file or a data set), by name; none
// where the object has none of that name.  `where` names the object in
// messages ("<file>: <data set>").  An attribute that cannot be read, of
// no known type, or declaring more bytes than the file (of `file_bytes`)
// holds, is damaged.
std::optional<Attribute> attribute(int32 id, const char* name, const std::string& where,
                                   std::uint64_t file_bytes) {
  const int32 index = SDfindattr(id, name);
  if (index == FAIL) return std::nullopt;
  char found[H4_MAX_NC_NAME];
  Attribute a;
  const auto damaged = [&](const std::string& what) {
    throw GranuleError(where + ": attribute " + name + " " + what + ": the file is damaged");
  };
  if (SDattrinfo(id, index, found, &a.type, &a.count) == FAIL) damaged("cannot be read");
  const std::size_t size = type_size(a.type);
  if (size == 0) damaged("is of no known type (" + std::to_string(a.type) + ")");
  if (a.count < 0 ||
      static_cast<double>(a.count) * static_cast<double>(size) > static_cast<double>(file_bytes)) {
    damaged("declares " + std::to_string(a.count) + " values of " + std::to_string(size) +
            " bytes, more than a file of " + std::to_string(file_bytes) + " bytes holds");
  }
  a.bytes.resize(static_cast<std::size_t>(a.count) * size + 1);
  if (a.count > 0 && SDreadattr(id, index, a.bytes.data()) == FAIL) damaged("cannot be read");
  a.bytes.resize(static_cast<std::size_t>(a.count) * size);
  return a;
}

class ModisFile;

// One 2-D slice of an HDF4 data set: the data set itself, or band `band`
// (from 0) of a 3-D one whose first dimension is the band.
class SdsField final : public StoredField {
 public:
  SdsField(const ModisFile& file, int32 sds, int32 type, int32 rank, int32 band, bool cloud_bits);
  ~SdsField() override { SDendaccess(sds_); }
  SdsField(const SdsField&) = delete;
  SdsField& operator=(const SdsField&) = delete;
  void read(std::size_t first, std::size_t count, double* out) const override;
  int32 band() const { return band_; }

 private:
  // A reference, not a copy: read() takes the line width and the error path from it, and the data
  // set handle belongs to the file's open handle. The field must therefore be destroyed before its
  // ModisFile.
  const ModisFile& file_;
  int32 sds_;
  int32 type_;
  int32 rank_;
  // Index along the first dimension of a 3-D data set, from 0; -1 for a 2-D one, where read() does
  // not use it.
  int32 band_;
  bool cloud_bits_;
};

class ModisFile final : public ProductFile {
 public:
  explicit ModisFile(const std::string& p) {
    path = p;
    instrument = Instrument::modis;
    std::error_code ec;
    file_bytes_ = std::filesystem::file_size(p, ec);
    if (ec) fail("cannot be read: " + ec.message());
    if (const std::string damage = hdf4_layout_damage(p, file_bytes_); !damage.empty()) {
      fail(damage + ": the file is damaged");
    }
    sd_ = SDstart(p.c_str(), DFACC_READ);
    if (sd_ == FAIL) fail("cannot be read as HDF4 (a truncated or damaged file?)");
  }
  ~ModisFile() override {
    if (sd_ != FAIL) SDend(sd_);
  }
  ModisFile(const ModisFile&) = delete;
  ModisFile& operator=(const ModisFile&) = delete;

  [[noreturn]] void fail(const std::string& what) const { throw GranuleError(path + ": " + what); }
  int32 sd() const { return sd_; }
  bool has(const char* name) const { return SDnametoindex(sd_, name) != FAIL; }
  // An attribute of the file (`label` empty) or of its data set `label`.
  std::optional<Attribute> attribute(int32 id, const char* name,
                                     const std::string& label = {}) const {
    return sensors::attribute(id, name, label.empty() ? path : path + ": " + label, file_bytes_);
  }

  // The ECS metadata `base` (CoreMetadata, ArchiveMetadata,
  // StructMetadata) as the file stores it, in the global attributes
  // <base>.0, <base>.1, ... (the products split a long text), parsed; none
  // where the file has no <base>.0.
  std::optional<odl::Node> metadata(const std::string& base) const {
    std::string text;
    bool any = false;
    for (int piece = 0;; ++piece) {
      const std::string name = base + "." + std::to_string(piece);
      const std::optional<Attribute> a = attribute(sd_, name.c_str());
      if (!a) break;
      if (!text_type(a->type)) fail("attribute " + name + " is not text");
      text += a->text();
      any = true;
    }
    if (!any) return std::nullopt;
    try {
      return odl::parse(text);
    } catch (const odl::OdlError& e) {
      fail(base + ".0 is not ODL metadata: " + e.what());
    }
  }

  // "EV start time", one per scan (float64 TAI-93 seconds); none where
  // the file has no such data set.
  std::vector<double> scan_start_times() const {
    const int32 index = SDnametoindex(sd_, "EV start time");
    if (index == FAIL) return {};
    const int32 sds = SDselect(sd_, index);
    if (sds == FAIL) fail("data set EV start time cannot be opened");
    char found[H4_MAX_NC_NAME];
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS];
    int32 type = 0;
    int32 nattrs = 0;
    const bool laid_out = SDgetinfo(sds, found, &rank, dims, &type, &nattrs) != FAIL && rank == 1 &&
                          type == DFNT_FLOAT64 && dims[0] >= 0;
    if (laid_out) {
      check_stored(sds, rank, dims, type, [&](const std::string& what) {
        SDendaccess(sds);
        fail("data set EV start time " + what);
      });
    }
    std::vector<double> times(laid_out ? static_cast<std::size_t>(dims[0]) : 0);
    int32 start = 0;
    int32 edge = laid_out ? dims[0] : 0;
    const bool read =
        laid_out && (edge == 0 || SDreaddata(sds, &start, nullptr, &edge, times.data()) != FAIL);
    SDendaccess(sds);
    if (!read) fail("data set EV start time is not one float64 per scan");
    return times;
  }

  // The data set `name`, 2-D (lines, pixels), or band `band_name` of a
  // 3-D one whose band_names attribute lists it.  A `scaled` data set of
  // integers must carry its scale_factor.
  std::unique_ptr<SdsField> data_set(const char* name, const char* band_name = nullptr,
                                     bool cloud_bits = false, bool scaled = false) const {
    const int32 index = SDnametoindex(sd_, name);
    if (index == FAIL) fail(std::string("no data set ") + name + " (is it the " + product +
                            " product it appears to be?)");
    const int32 sds = SDselect(sd_, index);
    if (sds == FAIL) fail(std::string("data set ") + name + " cannot be opened");
    char found[H4_MAX_NC_NAME];
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS];
    int32 type = 0;
    int32 nattrs = 0;
    if (SDgetinfo(sds, found, &rank, dims, &type, &nattrs) == FAIL) {
      SDendaccess(sds);
      fail(std::string("data set ") + name + " cannot be read");
    }
    const std::string label = band_name ? std::string(name) + " band " + band_name : name;
    const auto fail_here = [&](const std::string& what) {
      SDendaccess(sds);
      fail(label + ": " + what);
    };
    if (!integer_type(type) && !real_type(type)) fail_here("not numeric");
    int32 band = -1;
    const int32 want_rank = band_name != nullptr || cloud_bits ? 3 : 2;
    if (rank != want_rank) {
      fail_here("has " + std::to_string(rank) + " dimensions where " + std::to_string(want_rank) +
                " are expected");
    }
    if (band_name != nullptr) {
      const std::optional<Attribute> names = attribute(sds, "band_names", label);
      if (!names) fail_here("no band_names attribute");
      std::string list(1, ',');
      list.append(names->text()).push_back(',');
      std::string key(1, ',');
      key.append(band_name).push_back(',');
      const std::size_t at = list.find(key);
      if (at == std::string::npos) fail_here("band_names '" + names->text() + "' lists no band " + band_name);
      band = 0;
      for (std::size_t i = 1; i < at + 1; ++i) band += list[i] == ',' ? 1 : 0;
      if (band >= dims[0]) fail_here("band_names lists more bands than the data set holds");
    }
    if (cloud_bits) {
      band = 0;  // byte 0 of the byte segments
      if (type != DFNT_INT8 && type != DFNT_UINT8 && type != DFNT_CHAR8 && type != DFNT_UCHAR8) {
        fail_here("is " + type_name(type) + " where bytes (int8) are expected");
      }
    }
    if (std::strcmp(name, "Height") == 0) {
      const std::optional<Attribute> u = attribute(sds, "units", label);
      if (u && u->text() != "m" && u->text() != "meters" && u->text() != "metres") {
        fail_here("units '" + u->text() + "' where 'm' is expected");
      }
    }
    check_stored(sds, rank, dims, type, fail_here);
    if ((band_name != nullptr || cloud_bits) && dims[0] < 1) fail_here("holds no band");
    const auto lines_here = static_cast<std::size_t>(dims[rank - 2]);
    const auto pixels_here = static_cast<std::size_t>(dims[rank - 1]);
    if (lines == 0 && pixels == 0) {
      // The file's shape is that of its first data set.
      const_cast<ModisFile*>(this)->lines = lines_here;
      const_cast<ModisFile*>(this)->pixels = pixels_here;
    } else if (lines_here != lines || pixels_here != pixels) {
      fail_here("is " + std::to_string(lines_here) + " x " + std::to_string(pixels_here) +
                " where the file's other data sets are " + std::to_string(lines) + " x " +
                std::to_string(pixels));
    }
    auto f = std::make_unique<SdsField>(*this, sds, type, rank, band, cloud_bits);
    f->name = label;
    const auto numbers = [&](const char* att) -> std::optional<std::vector<double>> {
      const std::optional<Attribute> a = attribute(sds, att, label);
      if (!a) return std::nullopt;
      if ((!integer_type(a->type) && !real_type(a->type)) || text_type(a->type)) {
        fail(label + ": attribute " + att + " is text where a number is expected");
      }
      if (a->count < 1) fail(label + ": attribute " + att + " holds no value");
      return to_doubles(a->bytes, a->type, a->count);
    };
    if (cloud_bits) {
      f->fill = -1.0;  // not determined
      return f;
    }
    if (const auto fill = numbers("_FillValue")) f->fill = fill->at(0);
    if (const auto range = numbers("valid_range")) {
      if (range->size() != 2) fail(label + ": valid_range holds " + std::to_string(range->size()) + " values where 2 are expected");
      f->valid_min = (*range)[0];
      f->valid_max = (*range)[1];
      if (std::isnan(*f->valid_min) || std::isnan(*f->valid_max)) {
        fail(label + ": valid_range is not a number");
      }
    }
    if (band_name != nullptr) {
      const std::optional<Attribute> sa = attribute(sds, "reflectance_scales", label);
      const std::optional<Attribute> oa = attribute(sds, "reflectance_offsets", label);
      if (!sa || !oa) fail(label + ": no reflectance_scales or reflectance_offsets attribute");
      if (!real_type(sa->type) || !real_type(oa->type)) {
        fail(label + ": reflectance_scales and reflectance_offsets must be reals (float32)");
      }
      const std::vector<double> s = to_doubles(sa->bytes, sa->type, sa->count);
      const std::vector<double> o = to_doubles(oa->bytes, oa->type, oa->count);
      const auto b = static_cast<std::size_t>(band);
      if (s.size() <= b || o.size() <= b) fail(label + ": reflectance_scales has no value for the band");
      f->unpacking = Unpacking::scales_offsets;
      f->scale = s[b];
      f->offset = o[b];
      check_packing(path, *f, largest_stored(type), "reflectance_scales", "reflectance_offsets");
    } else {
      const std::optional<Attribute> sa = attribute(sds, "scale_factor", label);
      if (sa) {
        if (!real_type(sa->type)) {
          fail(label + ": scale_factor is " +
               std::string(text_type(sa->type) ? "text" : "an integer") +
               " where a real (float32 or float64) is expected");
        }
        if (sa->count < 1) fail(label + ": attribute scale_factor holds no value");
        f->scale = to_doubles(sa->bytes, sa->type, sa->count).at(0);
      } else if (scaled && integer_type(type)) {
        fail(label + ": no scale_factor: its " + std::to_string(type_size(type) * 8) +
             "-bit integers are not values without it");
      }
      if (const auto off = numbers("add_offset")) f->offset = off->at(0);
      check_packing(path, *f, largest_stored(type), "scale_factor", "add_offset");
    }
    return f;
  }

  std::unique_ptr<StoredField> field(Quantity q) const override {
    switch (role) {
      case Role::observation:
        if (q == Quantity::refl466) return data_set("EV_500_Aggr1km_RefSB", "3");
        if (q == Quantity::refl644) return data_set("EV_250_Aggr1km_RefSB", "1");
        if (q == Quantity::refl212) return data_set("EV_500_Aggr1km_RefSB", "7");
        break;
      case Role::geolocation: {
        const char* name = q == Quantity::solar_zenith    ? "SolarZenith"
                           : q == Quantity::solar_azimuth ? "SolarAzimuth"
                           : q == Quantity::view_zenith   ? "SensorZenith"
                           : q == Quantity::view_azimuth  ? "SensorAzimuth"
                           : q == Quantity::longitude     ? "Longitude"
                           : q == Quantity::latitude      ? "Latitude"
                           : q == Quantity::height_m      ? "Height"
                           : q == Quantity::land_water    ? "Land/SeaMask"
                                                          : nullptr;
        if (name == nullptr) break;
        // The angles are hundredths of a degree: integers with their scale.
        const bool angle = q == Quantity::solar_zenith || q == Quantity::solar_azimuth ||
                           q == Quantity::view_zenith || q == Quantity::view_azimuth;
        return data_set(name, nullptr, false, angle);
      }
      case Role::cloud_mask:
        if (q == Quantity::cloud) return data_set("Cloud_Mask", nullptr, true);
        break;
    }
    fail("holds no field of that quantity");
  }

  // The band's slice of the reflective band data set's companion
  // <name>_Uncert_Indexes (unsigned 8-bit, bands x lines x pixels as the
  // band data set), with the band's specified_uncertainty (percent) and
  // scaling_factor.
  std::optional<UncertaintyIndex> uncertainty_index(Quantity q) const override {
    if (role != Role::observation) return std::nullopt;
    const char* parent = q == Quantity::refl644 ? "EV_250_Aggr1km_RefSB" : "EV_500_Aggr1km_RefSB";
    const char* band_name = q == Quantity::refl644 ? "1" : q == Quantity::refl466 ? "3" : "7";
    if (q != Quantity::refl466 && q != Quantity::refl644 && q != Quantity::refl212) {
      return std::nullopt;
    }
    const std::string name = std::string(parent) + "_Uncert_Indexes";
    if (!has(name.c_str())) return std::nullopt;
    const int32 band = data_set(parent, band_name)->band();
    const std::string label = name + " band " + band_name;
    const int32 sds = SDselect(sd_, SDnametoindex(sd_, name.c_str()));
    if (sds == FAIL) fail(label + ": cannot be opened");
    char found[H4_MAX_NC_NAME];
    int32 rank = 0;
    int32 dims[H4_MAX_VAR_DIMS];
    int32 type = 0;
    int32 nattrs = 0;
    const auto fail_here = [&](const std::string& what) {
      SDendaccess(sds);
      fail(label + ": " + what);
    };
    if (SDgetinfo(sds, found, &rank, dims, &type, &nattrs) == FAIL) fail_here("cannot be read");
    if (!integer_type(type)) fail_here("not of an integer type");
    if (rank == 3) check_stored(sds, rank, dims, type, fail_here);
    if (rank != 3 || dims[0] <= band || static_cast<std::size_t>(dims[1]) != lines ||
        static_cast<std::size_t>(dims[2]) != pixels) {
      fail_here("is not laid out as " + std::string(parent) + " (bands x " + std::to_string(lines) +
                " x " + std::to_string(pixels) + ")");
    }
    const auto per_band = [&](const char* att) {
      const std::optional<Attribute> a = attribute(sds, att, label);
      if (!a || !real_type(a->type)) fail_here(std::string("no real attribute ") + att);
      const std::vector<double> v = to_doubles(a->bytes, a->type, a->count);
      if (v.size() <= static_cast<std::size_t>(band)) {
        fail_here(std::string("attribute ") + att + " has no value for the band");
      }
      return static_cast<float>(v[static_cast<std::size_t>(band)]);
    };
    UncertaintyIndex u;
    u.specified_percent = per_band("specified_uncertainty");
    u.scaling_factor = per_band("scaling_factor");
    if (!(u.specified_percent >= 0.0f) || !(u.scaling_factor > 0.0f) ||
        !std::isfinite(u.specified_percent) || !std::isfinite(u.scaling_factor)) {
      fail_here("specified_uncertainty " + std::to_string(u.specified_percent) +
                " and scaling_factor " + std::to_string(u.scaling_factor) +
                " give no uncertainty (a number of 0 or more, and one above 0, are expected)");
    }
    auto f = std::make_unique<SdsField>(*this, sds, type, rank, band, false);
    f->name = label;
    u.field = std::move(f);
    return u;
  }

 private:
  // A data set's values must be in the file: no more than it can hold
  // (declared dimensions of a small or truncated file), and written.
  template <typename Fail>
  void check_stored(int32 sds, int32 rank, const int32* dims, int32 type,
                    const Fail& fail_here) const {
    double count = 1.0;
    std::string shown;
    for (int32 d = 0; d < rank; ++d) {
      if (dims[d] < 0) fail_here("declares a dimension of length " + std::to_string(dims[d]));
      count *= static_cast<double>(dims[d]);
      shown += (d == 0 ? "" : " x ") + std::to_string(dims[d]);
    }
    comp_coder_t coding = COMP_CODE_NONE;
    comp_info info{};
    const bool compressed = SDgetcompinfo(sds, &coding, &info) != FAIL && coding != COMP_CODE_NONE;
    const double bytes = count * static_cast<double>(type_size(type));
    const double room =
        (compressed ? kMaxCompressionRatio : 1.0) * static_cast<double>(file_bytes_);
    if (bytes > room) {
      fail_here("declares " + shown + " values (" +
                std::to_string(static_cast<unsigned long long>(bytes)) +
                " bytes), more than a file of " + std::to_string(file_bytes_) +
                " bytes holds: it is truncated or damaged");
    }
    intn empty = 0;
    if (count > 0.0 && SDcheckempty(sds, &empty) != FAIL && empty != 0) {
      fail_here("declares " + shown + " values but none is written: the file is damaged");
    }
  }

  int32 sd_ = FAIL;
  std::uint64_t file_bytes_ = 0;
};

SdsField::SdsField(const ModisFile& file, int32 sds, int32 type, int32 rank, int32 band,
                   bool cloud_bits)
    : file_(file), sds_(sds), type_(type), rank_(rank), band_(band), cloud_bits_(cloud_bits) {}

void SdsField::read(std::size_t first, std::size_t count, double* out) const {
  const std::size_t n = count * file_.pixels;
  std::vector<unsigned char> buf(n * type_size(type_));
  int32 start[3] = {0, 0, 0};
  int32 edge[3] = {0, 0, 0};
  int k = 0;
  if (rank_ == 3) {
    start[0] = band_;
    edge[0] = 1;
    k = 1;
  }
  start[k] = static_cast<int32>(first);
  edge[k] = static_cast<int32>(count);
  start[k + 1] = 0;
  edge[k + 1] = static_cast<int32>(file_.pixels);
  if (n > 0 && SDreaddata(sds_, start, nullptr, edge, buf.data()) == FAIL) {
    file_.fail(name + ": cannot be read (a truncated or damaged file?)");
  }
  const std::vector<double> v = to_doubles(buf, type_, static_cast<int32>(n));
  for (std::size_t i = 0; i < n; ++i) {
    if (cloud_bits_) {
      // Byte 0: bit 0 set when the mask was determined; bits 1-2 the
      // confidence 0 cloudy, 1 probably cloudy, 2 probably clear, 3
      // confident clear.
      // A value that is no byte (of a data set of another type) is
      // missing.
      if (!(v[i] >= -128.0 && v[i] <= 255.0) || v[i] != std::floor(v[i])) {
        out[i] = -1.0;
        continue;
      }
      const auto b = static_cast<unsigned>(static_cast<int>(v[i]) & 0xFF);
      out[i] = (b & 1u) == 0 ? -1.0 : static_cast<double>((b >> 1) & 3u);
    } else {
      out[i] = v[i];
    }
  }
}

}  // namespace

std::unique_ptr<ProductFile> open_modis_file(const std::string& path) {
  if (!pipeline::is_hdf4_file(path)) return nullptr;
  auto f = std::make_unique<ModisFile>(path);
  const std::optional<odl::Node> core = f->metadata("CoreMetadata");
  if (!core) f->fail("no CoreMetadata.0 (the inventory metadata): the granule's time is unknown");
  // The other metadata is not used, but a file whose metadata is damaged
  // is.
  f->metadata("ArchiveMetadata");
  f->metadata("StructMetadata");
  const auto inventory = [&](const char* object) {
    return odl::object_value(*core, object).value_or("");
  };
  f->product = inventory("SHORTNAME");
  if (f->product.empty()) {
    const std::string name = std::filesystem::path(path).filename().string();
    f->product = name.substr(0, name.find('.'));
  }
  if (const std::string instrument = inventory("ASSOCIATEDINSTRUMENTSHORTNAME");
      !instrument.empty() && instrument != "MODIS") {
    f->fail("its CoreMetadata.0 ASSOCIATEDINSTRUMENTSHORTNAME is '" + instrument +
            "': not a MODIS file");
  }
  if (f->has("EV_250_Aggr1km_RefSB")) {
    f->role = Role::observation;
    f->data_set("EV_250_Aggr1km_RefSB", "1");
    f->lines_per_scan = 10;
    f->scan_start_tai93 = f->scan_start_times();
  } else if (f->has("Cloud_Mask")) {
    f->role = Role::cloud_mask;
    f->data_set("Cloud_Mask", nullptr, true);
  } else if (f->has("SolarZenith") && f->has("Land/SeaMask")) {
    f->role = Role::geolocation;
    f->data_set("SolarZenith", nullptr, false, true);
  } else {
    f->fail("neither a MODIS observation (EV_250_Aggr1km_RefSB), geolocation (SolarZenith, "
            "Land/SeaMask) nor cloud mask (Cloud_Mask) file");
  }
  const std::string date = inventory("RANGEBEGINNINGDATE");
  const std::string time = inventory("RANGEBEGINNINGTIME");
  if (date.empty() || time.empty()) {
    f->fail(
        "its CoreMetadata.0 gives no RANGEBEGINNINGDATE and RANGEBEGINNINGTIME: the "
        "granule's time is unknown");
  }
  f->start_time = date + "T" + time;
  const std::string end_date = inventory("RANGEENDINGDATE");
  if (!end_date.empty()) f->end_time = end_date + "T" + inventory("RANGEENDINGTIME");
  check_metadata_against_name(*f, "CoreMetadata.0 RANGEBEGINNINGDATE/TIME");
  // The platform as the inventory names it, which the product's name
  // (MOD: Terra, MYD: Aqua) must not contradict.
  const std::string prefix = f->product.substr(0, 3);
  const std::string by_product = prefix == "MOD" ? "Terra" : prefix == "MYD" ? "Aqua" : "";
  f->platform = inventory("ASSOCIATEDPLATFORMSHORTNAME");
  if (!f->platform.empty() && !by_product.empty() && f->platform != by_product) {
    f->fail("its CoreMetadata.0 ASSOCIATEDPLATFORMSHORTNAME is " + f->platform + " where its " +
            "product " + f->product + " is of " + by_product);
  }
  if (f->platform.empty()) f->platform = by_product;
  check_fields(*f);
  f->month = month_of_date(date);
  return f;
}

}  // namespace aod::sensors
