// A sensor's L1B granule as the retrieval's input: the observation file,
// its geolocation file and, optionally, a cloud mask file, of VIIRS
// (NetCDF-4) or MODIS (HDF4), read a block of lines at a time.
//
// The files' roles are known from their content (groups, data sets,
// variables), not from their order or names; the files must be of one
// instrument, one granule (the same start time) and one shape.  Each
// pixel becomes the retrieval's input:
//   - reflectance = reflectance factor / cos(solar zenith), the factor
//     unpacked in double precision and rounded once to float, the cosine
//     that of the unpacked float angle in single precision;
//   - angles as stored (unpacked), the relative azimuth folded by the
//     retrieval as for any input;
//   - height from metres to km (unpacked and divided by 1000 in double
//     precision, rounded once);
//   - the month of the granule's start date;
//   - when asked for (read_own_uncertainty), each reflectance's own
//     standard uncertainty from the observation file's per-pixel
//     uncertainty index (MODIS: sensors/product_file.h, UncertaintyIndex):
//     |reflectance| * specified_percent / 100 * exp(index / scaling_factor),
//     in single precision; an index above 14 (not known), or a band whose
//     file has no index (VIIRS), leaves the run's relative sigma to the
//     pixel.  The index screens nothing: no retrieval changes with it.
// and is screened before it: any input at its fill value, flagged (above
// its valid range) or with a quality flag set, and a mask value that is no
// class (land/water 0..7, cloud 0..3), is missing_input; a
// land/water class other than 1 (land) is not_land; with a cloud mask, a
// class other than probably clear or confident clear is cloudy.  Without
// a cloud mask every pixel carries the not_cloud_screened quality flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/uncertainty.h"
#include "granule/swath.h"
#include "sensors/product_file.h"
#include "sensors/scene_image.h"
#include "tables/instrument.h"

namespace aod::sensors {

// A reader of one instrument's product files: the scene opens each file
// with the first reader that takes it.
struct ProductReader {
  std::string_view instrument;  // "VIIRS"
  // What the file would be, for the message on a file no reader takes:
  // "a NetCDF-4 (VIIRS L1B)".
  std::string_view described;
  // The file's reader; null when the file is not of this reader's format
  // (throws granule::GranuleError when it is, but of no known product or
  // damaged).
  std::unique_ptr<ProductFile> (*open)(const std::string& path);
};

// The instruments' readers: VIIRS (NetCDF-4), MODIS (HDF4).
std::span<const ProductReader> product_readers();

// Whether `path` is a NetCDF-4 file with the groups of a VIIRS L1B or cloud
// mask product, rather than a granule of the retrieval's own variables.
bool is_viirs_file(const std::string& path);

// Where a scene whose files another process reads (sensors/scene_apart.h)
// gets its blocks: the buffers read_raw would fill, filled there.
class RowFeed {
 public:
  virtual ~RowFeed() = default;
  // Throws granule::GranuleError naming the files.
  virtual void read(std::size_t first, std::size_t count, granule::RawRows& raw) = 0;
};

class L1bScene final : public granule::Swath {
 public:
  // Opens `files` (the observation and geolocation files, in any order)
  // and `cloud_mask` (when given, it must be a cloud mask).  With
  // `instrument`, the files must be of that instrument.  Each file is
  // opened by the first of `readers` that takes it.  Throws
  // granule::GranuleError with one message naming the file (or both files)
  // and what is wrong.  `opening`, when given, is told each file before
  // its library opens it.
  L1bScene(const std::vector<std::string>& files, const std::optional<std::string>& cloud_mask,
           std::optional<Instrument> instrument = std::nullopt,
           std::span<const ProductReader> readers = product_readers(),
           void (*opening)(const std::string& path, void* context) = nullptr,
           void* opening_context = nullptr);
  // The scene another process opened: its image, and its blocks from
  // `feed`.  Throws granule::GranuleError when the image does not hold
  // together (a field of each quantity it needs).
  L1bScene(const SceneImage& image, std::unique_ptr<RowFeed> feed);
  ~L1bScene() override;
  L1bScene(const L1bScene&) = delete;
  L1bScene& operator=(const L1bScene&) = delete;

  // What another process needs to decode this scene's blocks.
  SceneImage image() const;

  Instrument instrument() const { return instrument_; }
  int month() const { return month_; }
  bool cloud_screened() const { return cloud_ != nullptr; }
  // The files in the order observation, geolocation, cloud mask.
  const std::vector<std::string>& input_files() const { return files_; }
  // The products' short names in the same order ("VNP02MOD", "MOD03", ...).
  const std::vector<std::string>& products() const { return products_; }

  const std::string& path() const override { return files_.front(); }
  const std::vector<granule::Dimension>& dims() const override { return dims_; }
  std::size_t rows() const override { return dims_[0].length; }
  std::size_t row_pixels() const override { return dims_[1].length; }
  void read_raw(std::size_t first, std::size_t count, granule::RawRows& raw) const override;
  void decode(const granule::RawRows& raw, std::span<PixelInput> pixels,
              std::span<std::uint8_t> screen) const override;
  bool reads_with_file_libraries() const override { return feed_ == nullptr; }
  std::uint32_t qa_flags_of_every_pixel() const override;
  // The observation file's platform and time coverage, and its instrument.
  Acquisition acquisition() const override;
  // The start of each row's scan (schema/coordinates.h, kRowTimeUnits),
  // from the observation file's scan times; empty where it gives none.
  std::vector<double> row_times() const override { return row_times_; }

  // Reads the bands' uncertainty indexes with the rows from now on (a run
  // that asks for an uncertainty).  Throws granule::GranuleError when an
  // index the file has cannot be used.
  void read_own_uncertainty();
  // The bands whose file gives the pixels' own uncertainty (by band, in
  // the order refw466, refw644, refw212), once read_own_uncertainty was
  // called.
  std::array<bool, 3> own_uncertainty_bands() const;
  bool has_own_uncertainty() const override;
  void decode_own_uncertainty(const granule::RawRows& raw, std::span<const PixelInput> pixels,
                              std::span<GivenUncertainty> sigma) const override;

  // The mask classes of a block read by read_raw: the land/water class
  // (0..7, 1 land) and the cloud mask class (0 cloudy, 1 probably cloudy,
  // 2 probably clear, 3 confident clear), -1 where the file gives none (a
  // fill value, no determination, a stored value that is no class, or no
  // cloud mask).
  void mask_classes(const granule::RawRows& raw, std::span<std::int8_t> land_water,
                    std::span<std::int8_t> cloud) const;

 private:
  Instrument instrument_ = Instrument::viirs;
  int month_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> products_;
  std::string platform_;
  std::string start_time_;  // as the observation file stores them
  std::string end_time_;
  std::vector<granule::Dimension> dims_;
  std::vector<double> row_times_;
  std::vector<std::unique_ptr<ProductFile>> open_;
  std::vector<std::unique_ptr<StoredField>> fields_;   // by Quantity; the cloud field may be null
  std::vector<std::unique_ptr<StoredField>> quality_;  // by band; null where absent
  const StoredField* cloud_ = nullptr;
  std::vector<std::optional<UncertaintyIndex>> index_;  // by band, once asked for
  std::unique_ptr<RowFeed> feed_;                       // null: read from open_
};

}  // namespace aod::sensors
