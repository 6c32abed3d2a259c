// One file of a sensor's delivery, as the L1B scene reader sees it: its
// role, the granule it belongs to, and its stored 2-D fields.  The VIIRS
// files are read through the netCDF library (sensors/viirs_files.cpp), the
// MODIS files through the HDF4 library (sensors/modis_files.cpp); the two
// libraries' headers do not mix, so each lives in a file of its own and
// only this interface is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tables/instrument.h"

namespace aod::sensors {

enum class Role : std::uint8_t { observation, geolocation, cloud_mask };

// How a stored value becomes a physical one.
enum class Unpacking : std::uint8_t {
  cf,                 // scale_factor * stored + add_offset
  scales_offsets,     // reflectance_scales * (stored - reflectance_offsets): MODIS bands
};

// One 2-D field (lines, pixels) of a file; for a band of a 3-D variable,
// its slice.  Stored values are read as doubles, which hold every value of
// the stored integer and float types exactly.
class StoredField {
 public:
  virtual ~StoredField() = default;
  // Reads lines [first, first + count) into out (count * pixels values).
  // Throws granule::GranuleError naming the file and the field.
  virtual void read(std::size_t first, std::size_t count, double* out) const = 0;

  std::string name;  // as in messages: "observation_data/M03", "EV_250_Aggr1km_RefSB band 1"
  Unpacking unpacking = Unpacking::cf;
  double scale = 1.0;
  double offset = 0.0;
  std::optional<double> fill;
  // Valid range in stored units; a value outside is a flag, not data.
  std::optional<double> valid_min;
  std::optional<double> valid_max;
  // The value is a physical one; a stored value outside the range or at the
  // fill value is missing.
  bool missing(double stored) const {
    if (stored != stored) return true;  // a float field's NaN
    if (fill && stored == *fill) return true;
    if (valid_min && stored < *valid_min) return true;
    if (valid_max && stored > *valid_max) return true;
    return false;
  }
  // The physical value of a stored one, in double precision.
  double unpack(double stored) const {
    return unpacking == Unpacking::cf ? stored * scale + offset : scale * (stored - offset);
  }
};

// Checks a field's packing as read: its scale a finite number above 0, its
// offset finite, and every value of the stored type (integers of
// magnitude up to `largest_stored`; 0 for reals, not checked) unpacked to
// a finite float.  `scale_name` and `offset_name` are the attributes as
// the file calls them.  Throws granule::GranuleError naming the file
// (`path`), the field and the attribute.
void check_packing(const std::string& path, const StoredField& f, double largest_stored,
                   const char* scale_name, const char* offset_name);

// The quantities of the retrieval's inputs and masks, in the order of the
// raw buffers.
enum class Quantity : std::uint8_t {
  refl466,        // reflectance factor of the 0.47 um band (VIIRS M03 0.488 um)
  refl644,        // 0.65 um (VIIRS M05 0.672 um)
  refl212,        // 2.1 um (VIIRS M11 2.257 um)
  solar_zenith,   // degrees
  solar_azimuth,  // degrees
  view_zenith,    // degrees
  view_azimuth,   // degrees
  longitude,      // degrees east
  latitude,       // degrees north
  height_m,       // metres above sea level
  land_water,     // land/water class
  cloud,          // cloud mask value
};
inline constexpr std::size_t kNumQuantities = 12;

// The quantities a file of a role holds, as [first, last].
struct QuantityRange {
  Quantity first;
  Quantity last;
};
constexpr QuantityRange quantities_of(Role r) {
  return r == Role::observation   ? QuantityRange{Quantity::refl466, Quantity::refl212}
         : r == Role::geolocation ? QuantityRange{Quantity::solar_zenith, Quantity::land_water}
                                  : QuantityRange{Quantity::cloud, Quantity::cloud};
}

// A band's per-pixel uncertainty index, as the MODIS L1B stores it
// beside each reflective band (..._Uncert_Indexes): the relative
// uncertainty of the reflectance, in percent, is
//   specified_percent * exp(index / scaling_factor)
// for an index of 0 to kLastUncertaintyIndex; a larger one (15) says the
// pixel's uncertainty is not known.
struct UncertaintyIndex {
  std::unique_ptr<StoredField> field;
  float specified_percent = 0.0f;  // the band's specified_uncertainty, percent
  float scaling_factor = 0.0f;     // the band's scaling_factor, > 0
};
inline constexpr double kLastUncertaintyIndex = 14.0;

class ProductFile {
 public:
  virtual ~ProductFile() = default;
  std::string path;
  Instrument instrument = Instrument::viirs;
  Role role = Role::observation;
  std::string product;     // "VNP02MOD", "MOD03", ...: from the file's own metadata
  std::string start_time;  // of the granule, as stored: matched between files
  std::string end_time;    // of the granule, as stored; empty where the file does not say
  std::string platform;    // "Suomi-NPP", "Terra": from the file's metadata or name; may be empty
  std::size_t lines = 0;
  std::size_t pixels = 0;
  int month = 0;  // 1..12; 0 when the file does not say
  // An observation file's scans: each one's start in TAI-93 seconds, as
  // stored (empty where the file gives none), and the rows of a scan
  // (VIIRS M bands 16, MODIS 1 km 10).
  std::vector<double> scan_start_tai93;
  std::size_t lines_per_scan = 0;
  // The field of a quantity this file's role holds.  Throws
  // granule::GranuleError naming the file and what is wrong.
  virtual std::unique_ptr<StoredField> field(Quantity q) const = 0;
  // Quality flags of a band (observation files), as a field whose value is
  // nonzero where the band's value is not to be used; null where the file
  // has none.
  virtual std::unique_ptr<StoredField> quality(Quantity band) const {
    (void)band;
    return nullptr;
  }
  // The per-pixel uncertainty index of a band (observation files) and
  // the relation that makes it a relative uncertainty; none where the file
  // has no index of the band.  Throws granule::GranuleError when it has
  // one that cannot be used.
  virtual std::optional<UncertaintyIndex> uncertainty_index(Quantity band) const {
    (void)band;
    return std::nullopt;
  }
};

// Opens the field of every quantity of `f`'s role, and so checks each
// (its shape, storage and packing) before the file is matched with the
// others of its set.  Throws granule::GranuleError as ProductFile::field.
inline void check_fields(const ProductFile& f) {
  const QuantityRange r = quantities_of(f.role);
  for (auto q = static_cast<std::size_t>(r.first); q <= static_cast<std::size_t>(r.last); ++q) {
    f.field(static_cast<Quantity>(q));
  }
}

// Opens a VIIRS L1B file (NetCDF-4): an observation, geolocation or cloud
// mask product known by its groups and variables.  Returns null when the
// file is not a netCDF file; throws granule::GranuleError when it is one
// but of no known product or damaged.
std::unique_ptr<ProductFile> open_viirs_file(const std::string& path);
// Opens a MODIS file (HDF4): MOD021KM/MYD021KM, MOD03/MYD03 or MOD35_L2/
// MYD35_L2, known by its scientific data sets.  Returns null when the file
// is not an HDF4 file; throws as above.
std::unique_ptr<ProductFile> open_modis_file(const std::string& path);

// The month of a date "YYYY-MM-DD..." (0 when it is none), and of a
// product file name's ".AYYYYDDD." (0 when the name has none).
int month_of_date(const std::string& date);
int month_of_file_name(const std::string& path);

// The granule's start as a product file name gives it
// (<product>.AYYYYDDD.HHMM....): the product, the date "YYYY-MM-DD" and
// the time "hh:mm"; each empty where the name does not give it.
struct NameTime {
  std::string product;
  std::string date;
  std::string hhmm;
};
NameTime time_of_file_name(const std::string& path);

// The instrument and satellite of a product's short name ("MOD021KM":
// "MODIS on Terra"); empty for a name of no known product.
std::string_view satellite_of_product(std::string_view product);
// A platform's name as the products' several names of one satellite
// ("Suomi-NPP", "NPP"; "NOAA-20", "JPSS-1") compare.
std::string same_platform_name(std::string_view platform);

// Checks what a file's metadata says of its granule against itself and
// against the file's name: `f.start_time` must be a time
// "YYYY-MM-DDThh:mm..." of a real day (`source` names the metadata it was
// read from, as messages say it); where the name gives a date or time,
// each must be the metadata's, and where it names a known product, the
// product's instrument and satellite must be the metadata product's.  Throws granule::GranuleError
// naming the file and both values.
void check_metadata_against_name(const ProductFile& f, const std::string& source);

}  // namespace aod::sensors
