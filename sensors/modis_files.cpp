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
// The granule's time comes from the ECS inventory metadata (the global
// attribute CoreMetadata.0: RANGEBEGINNINGDATE and RANGEBEGINNINGTIME).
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
#include "sensors/product_file.h"

namespace aod::sensors {

namespace {

using granule::GranuleError;

bool integer_type(int32 t) {
  return t == DFNT_INT8 || t == DFNT_UINT8 || t == DFNT_INT16 || t == DFNT_UINT16 ||
         t == DFNT_INT32 || t == DFNT_UINT32 || t == DFNT_CHAR8 || t == DFNT_UCHAR8;
}
bool real_type(int32 t) { return t == DFNT_FLOAT32 || t == DFNT_FLOAT64; }

// The values of a numeric attribute as doubles.
std::vector<double> to_doubles(const std::vector<unsigned char>& buf, int32 type, int32 count) {
  std::vector<double> out(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const unsigned char* p = buf.data();
    switch (type) {
      case DFNT_INT8: { int8 v; std::memcpy(&v, p + i, 1); out[i] = v; break; }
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

std::size_t type_size(int32 t) { return static_cast<std::size_t>(DFKNTsize(t)); }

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
std::optional<Attribute> attribute(int32 id, const char* name) {
  const int32 index = SDfindattr(id, name);
  if (index == FAIL) return std::nullopt;
  char found[H4_MAX_NC_NAME];
  Attribute a;
  if (SDattrinfo(id, index, found, &a.type, &a.count) == FAIL) return std::nullopt;
  a.bytes.resize(static_cast<std::size_t>(a.count) * type_size(a.type) + 1);
  if (SDreadattr(id, index, a.bytes.data()) == FAIL) return std::nullopt;
  a.bytes.resize(static_cast<std::size_t>(a.count) * type_size(a.type));
  return a;
}

// The value of OBJECT = <name> ... VALUE = "..." in ODL metadata text,
// however the keywords are padded (the products align their '=' signs).
std::string odl_value(const std::string& odl, const std::string& object) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t o = 0;
  while ((o = odl.find("OBJECT", o)) != std::string::npos) {
    std::size_t p = o + 6;
    o = p;
    while (p < odl.size() && blank(odl[p])) ++p;
    if (p >= odl.size() || odl[p] != '=') continue;
    ++p;
    while (p < odl.size() && blank(odl[p])) ++p;
    if (odl.compare(p, object.size(), object) != 0) continue;
    const std::size_t after = p + object.size();
    if (after < odl.size() && !blank(odl[after]) && odl[after] != '\n' && odl[after] != '\r')
      continue;
    const std::size_t v = odl.find("VALUE", after);
    if (v == std::string::npos) return {};
    const std::size_t eq = odl.find('=', v);
    if (eq == std::string::npos) return {};
    const std::size_t end = odl.find('\n', eq);
    const std::string s =
        odl.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    std::string out;
    for (const char c : s) {
      if (c != '"' && c != ' ' && c != '\r' && c != '\t') out += c;
    }
    return out;
  }
  return {};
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
  const ModisFile& file_;
  int32 sds_;
  int32 type_;
  int32 rank_;
  int32 band_;
  bool cloud_bits_;
};

class ModisFile final : public ProductFile {
 public:
  explicit ModisFile(const std::string& p) {
    path = p;
    instrument = Instrument::modis;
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
  // 3-D one whose band_names attribute lists it.
  std::unique_ptr<SdsField> data_set(const char* name, const char* band_name = nullptr,
                                     bool cloud_bits = false) const {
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
      const std::optional<Attribute> names = attribute(sds, "band_names");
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
    if (cloud_bits) band = 0;  // byte 0 of the byte segments
    if (std::strcmp(name, "Height") == 0) {
      const std::optional<Attribute> u = attribute(sds, "units");
      if (u && u->text() != "m" && u->text() != "meters" && u->text() != "metres") {
        fail_here("units '" + u->text() + "' where 'm' is expected");
      }
    }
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
      const std::optional<Attribute> a = attribute(sds, att);
      if (!a) return std::nullopt;
      if (!integer_type(a->type) && !real_type(a->type)) {
        fail(label + ": attribute " + att + " is text where a number is expected");
      }
      if (a->type == DFNT_CHAR8 || a->type == DFNT_UCHAR8) {
        fail(label + ": attribute " + att + " is text where a number is expected");
      }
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
    }
    if (band_name != nullptr) {
      const std::optional<Attribute> sa = attribute(sds, "reflectance_scales");
      const std::optional<Attribute> oa = attribute(sds, "reflectance_offsets");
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
    } else {
      const std::optional<Attribute> sa = attribute(sds, "scale_factor");
      if (sa) {
        if (!real_type(sa->type)) {
          fail(label + ": scale_factor is " +
               std::string(sa->type == DFNT_CHAR8 || sa->type == DFNT_UCHAR8 ? "text" : "an integer") +
               " where a real (float32 or float64) is expected");
        }
        f->scale = to_doubles(sa->bytes, sa->type, sa->count).at(0);
      }
      if (const auto off = numbers("add_offset")) f->offset = off->at(0);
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
        return data_set(name);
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
    if (rank != 3 || dims[0] <= band || static_cast<std::size_t>(dims[1]) != lines ||
        static_cast<std::size_t>(dims[2]) != pixels) {
      fail_here("is not laid out as " + std::string(parent) + " (bands x " + std::to_string(lines) +
                " x " + std::to_string(pixels) + ")");
    }
    const auto per_band = [&](const char* att) {
      const std::optional<Attribute> a = attribute(sds, att);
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
  int32 sd_ = FAIL;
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
  const std::optional<Attribute> core = attribute(f->sd(), "CoreMetadata.0");
  const std::string odl = core ? core->text() : std::string();
  f->product = odl_value(odl, "SHORTNAME");
  if (f->product.empty()) {
    const std::string name = std::filesystem::path(path).filename().string();
    f->product = name.substr(0, name.find('.'));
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
    f->data_set("SolarZenith");
  } else {
    f->fail("neither a MODIS observation (EV_250_Aggr1km_RefSB), geolocation (SolarZenith, "
            "Land/SeaMask) nor cloud mask (Cloud_Mask) file");
  }
  const std::string date = odl_value(odl, "RANGEBEGINNINGDATE");
  f->start_time = date + "T" + odl_value(odl, "RANGEBEGINNINGTIME");
  const std::string end_date = odl_value(odl, "RANGEENDINGDATE");
  if (!end_date.empty()) f->end_time = end_date + "T" + odl_value(odl, "RANGEENDINGTIME");
  // The platform as the inventory names it, else as the product's name
  // does (MOD: Terra, MYD: Aqua).
  f->platform = odl_value(odl, "ASSOCIATEDPLATFORMSHORTNAME");
  if (f->platform.empty() && f->product.size() >= 3) {
    const std::string prefix = f->product.substr(0, 3);
    f->platform = prefix == "MOD" ? "Terra" : prefix == "MYD" ? "Aqua" : "";
  }
  f->month = month_of_date(date);
  if (f->month == 0) f->month = month_of_file_name(path);
  if (date.empty()) {
    // Without inventory metadata the file name's date and time name the
    // granule.
    const std::string name = std::filesystem::path(path).filename().string();
    const std::size_t a = name.find(".A");
    f->start_time = a == std::string::npos ? std::string() : name.substr(a + 2, 12);
  }
  if (f->month == 0) {
    f->fail("neither its metadata (CoreMetadata.0 RANGEBEGINNINGDATE) nor its name "
            "(.AYYYYDDD.) gives the granule's date");
  }
  return f;
}

}  // namespace aod::sensors
