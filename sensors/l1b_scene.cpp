/*
 * Turns a set of satellite product files into blocks of retrieval input. Construction sorts the
 * files by role, checks that they belong together and takes one field per quantity from the file
 * that holds it; a second constructor rebuilds the same scene from a description and a feed of
 * blocks. Work then goes in two steps: read_raw fills buffers of stored values, and the decoding
 * methods turn these into pixel inputs, screen codes, mask classes and uncertainties. Both steps
 * share one buffer order: the quantities, the bands' quality, then the bands' uncertainty indexes.
 * These last exist only if read_own_uncertainty was called before read_raw.
 */
#include "sensors/l1b_scene.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "core/qa_flags.h"
#include "interp/interp_primitives.h"
#include "schema/input_fields.h"
#include "sensors/product_file.h"
#include "sensors/scan_times.h"

namespace aod::sensors {

namespace {

using granule::GranuleError;

// Land/water classes of the geolocation products (VNP03MOD land_water_mask,
// MOD03 Land/SeaMask): 0 shallow ocean, 1 land, 2 coastline or lake shore,
// 3 shallow inland water, 4 ephemeral water, 5 deep inland water, 6
// moderate or continental ocean, 7 deep ocean.  Only land is retrieved.
constexpr double kLandClass = 1.0;
// A land/water value above this is treated as missing input, not as another kind of water.
constexpr double kLastLandWaterClass = 7.0;
// Cloud mask classes (VIIRS Integer_Cloud_Mask; MODIS Cloud_Mask byte 0,
// bits 1-2): 0 cloudy, 1 probably cloudy, 2 probably clear, 3 confident
// clear.  Probably and confidently clear pixels are retrieved.
constexpr double kFirstClearClass = 2.0;
constexpr double kLastCloudClass = 3.0;

// Whether a stored mask value is one of the classes 0 to `last`.
bool is_class(double stored, double last) {
  // NaN fails the first comparison, 2.5 fails the floor test, and 200 exceeds either mask's last
  // class, so all three are rejected.
  return stored >= 0.0 && stored <= last && stored == std::floor(stored);
}

// Quantities 0 to 2 therefore double as band numbers: a band index is cast straight to a Quantity
// when quality and uncertainty fields are requested.
constexpr std::size_t kBands = 3;  // the reflectance quantities come first

const char* role_name(Role r) {
  switch (r) {
    case Role::observation:
      return "an observation file";
    case Role::geolocation:
      return "a geolocation file";
    case Role::cloud_mask:
      return "a cloud mask file";
  }
  return "";
}

constexpr ProductReader kProductReaders[] = {
    {"VIIRS", "a NetCDF-4 (VIIRS L1B)", open_viirs_file},
    {"MODIS", "an HDF4 (MODIS L1B)", open_modis_file},
};

// Tries the readers in order. A null result means another format and moves on to the next reader,
// while an exception from a reader ends the search, so its more exact message reaches the user.
std::unique_ptr<ProductFile> open_product(const std::string& path,
                                          std::span<const ProductReader> readers) {
  // The error_code overloads keep a failing file system query from throwing its own exception
  // type; callers get a GranuleError naming the path instead.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw GranuleError(path + ": " + (std::filesystem::exists(path, ec) ? "not a regular file"
                                                                         : "no such file"));
  }
  std::string formats;
  // With the two standard readers the message becomes "neither a NetCDF-4 (VIIRS L1B) nor an HDF4
  // (MODIS L1B) file".
  for (const ProductReader& r : readers) {
    if (auto f = r.open(path)) return f;
    formats += std::string(formats.empty() ? "" : " nor ") + std::string(r.described);
  }
  throw GranuleError(path + ": " + (readers.size() > 1 ? "neither " : "not ") + formats +
                     " file, or cut short before its signature");
}

// A field of a scene another process reads: its unpacking and screening,
// its values coming with the blocks of the scene's feed.
class ImageField final : public StoredField {
 public:
  explicit ImageField(const FieldImage& f) {
    name = f.name;
    unpacking = f.unpacking;
    scale = f.scale;
    offset = f.offset;
    fill = f.fill;
    valid_min = f.valid_min;
    valid_max = f.valid_max;
  }
  // A scene with a feed returns from read_raw before it would call this, so reaching it means a
  // block was requested from the wrong side.
  void read(std::size_t, std::size_t, double*) const override {
    throw GranuleError(name + ": read by the reader process");
  }
};

// An absent field stays a null pointer, so decoding tests for absence in the same way whichever
// constructor built the scene.
std::unique_ptr<StoredField> field_of(const std::optional<FieldImage>& f) {
  return f ? std::make_unique<ImageField>(*f) : nullptr;
}

// The inverse of field_of. The members are given by position, so their order here must follow
// FieldImage's declaration.
std::optional<FieldImage> image_of(const StoredField* f) {
  if (f == nullptr) return std::nullopt;
  return FieldImage{f->name, f->unpacking, f->scale,    f->offset,
                    f->fill, f->valid_min, f->valid_max};
}

// Views raw buffer k as doubles. An absent field's buffer is empty, so callers must check that the
// field exists before they index the result, and the pointer does not outlive a resize of that
// buffer.
const double* values(const granule::RawRows& raw, std::size_t k) {
  return reinterpret_cast<const double*>(raw.values[k].data());
}

}  // namespace

std::span<const ProductReader> product_readers() { return kProductReaders; }

// Tests the format first, so that a file of another format is not handed to the VIIRS reader. A
// damaged VIIRS file also gives false, because the reader reports it with the same exception type.
bool is_viirs_file(const std::string& path) {
  if (!pipeline::is_netcdf_file(path)) return false;
  try {
    return open_viirs_file(path) != nullptr;
  } catch (const GranuleError&) {
    return false;  // a granule of the retrieval's own variables, or no file of a known product
  }
}

L1bScene::L1bScene(const std::vector<std::string>& files,
                   const std::optional<std::string>& cloud_mask,
                   std::optional<Instrument> instrument, std::span<const ProductReader> readers,
                   void (*opening)(const std::string& path, void* context), void* opening_context) {
  // Indexed by the Role value; the code below relies on observation being 0, geolocation 1 and
  // cloud mask 2.
  std::unique_ptr<ProductFile> by_role[3];
  const auto place = [&](std::unique_ptr<ProductFile> f, bool given_as_mask) {
    // The check runs one way only: a cloud mask listed among the ordinary files is accepted as the
    // mask. Giving a second one as `cloud_mask` then fails below as a duplicate role.
    if (given_as_mask && f->role != Role::cloud_mask) {
      throw GranuleError(f->path + ": given as the cloud mask, but it is " + role_name(f->role) +
                         " (" + f->product + ")");
    }
    auto& slot = by_role[static_cast<int>(f->role)];
    if (slot) {
      throw GranuleError(slot->path + " and " + f->path + " are both " + role_name(f->role) +
                         " (" + slot->product + ", " + f->product + "): give one of each role");
    }
    slot = std::move(f);
  };
  const auto open = [&](const std::string& p) {
    // Called before any check of the path, so the callback also hears of a file that turns out not
    // to exist.
    if (opening != nullptr) opening(p, opening_context);
    return open_product(p, readers);
  };
  for (const std::string& p : files) place(open(p), false);
  if (cloud_mask) place(open(*cloud_mask), true);

  const ProductFile* obs = by_role[0].get();
  const ProductFile* geo = by_role[1].get();
  if (obs == nullptr || geo == nullptr) {
    std::string given;
    for (const auto& f : by_role) {
      if (f) given += (given.empty() ? "" : ", ") + f->path + " (" + role_name(f->role) + ")";
    }
    throw GranuleError(std::string(obs == nullptr ? "no observation file" : "no geolocation file") +
                       " among " + given + ": a granule needs its observation and its "
                       "geolocation file");
  }
  // The observation file is the reference for the others. The loop also compares it with itself,
  // which passes trivially.
  for (const auto& f : by_role) {
    if (!f) continue;
    if (f->instrument != obs->instrument) {
      throw GranuleError(obs->path + " is a " + std::string(instrument_name(obs->instrument)) +
                         " file but " + f->path + " a " +
                         std::string(instrument_name(f->instrument)) + " file");
    }
    // The times are compared as stored text, so equal instants written differently would count as
    // different granules.
    if (f->start_time != obs->start_time) {
      throw GranuleError(obs->path + " and " + f->path +
                         " are of different granules: they start at " + obs->start_time + " and " +
                         f->start_time);
    }
    // A file that names no platform passes, since there is nothing to compare.
    if (!f->platform.empty() && !obs->platform.empty() &&
        same_platform_name(f->platform) != same_platform_name(obs->platform)) {
      throw GranuleError(obs->path + " and " + f->path +
                         " are of different platforms: " + obs->platform + " and " + f->platform);
    }
    // One row and pixel index is used across all the buffers when decoding, so the grids must
    // match exactly.
    if (f->lines != obs->lines || f->pixels != obs->pixels) {
      throw GranuleError(obs->path + " and " + f->path + " are of different shapes: " +
                         std::to_string(obs->lines) + " x " + std::to_string(obs->pixels) +
                         " and " + std::to_string(f->lines) + " x " + std::to_string(f->pixels) +
                         " pixels");
    }
  }
  if (instrument && *instrument != obs->instrument) {
    throw GranuleError(obs->path + " is a " + std::string(instrument_name(obs->instrument)) +
                       " L1B file, but the instrument asked for is " +
                       std::string(instrument_name(*instrument)));
  }
  if (obs->lines == 0 || obs->pixels == 0) throw GranuleError(obs->path + ": holds no pixels");
  instrument_ = obs->instrument;
  // Month 0 and empty text mean that the file gives no value. The observation file's value wins
  // and the geolocation file's fills the gap, which is sound because their start times were found
  // equal above.
  month_ = obs->month != 0 ? obs->month : geo->month;
  platform_ = !obs->platform.empty() ? obs->platform : geo->platform;
  start_time_ = obs->start_time;
  end_time_ = !obs->end_time.empty() ? obs->end_time : geo->end_time;
  // The qualifier is needed: unqualified, the name would find the member function row_times, which
  // takes no arguments.
  row_times_ = sensors::row_times(obs->scan_start_tai93, obs->lines, obs->lines_per_scan);
  const ProductFile* mask = by_role[2].get();
  // Keeps the role order, so files_.front() and open_.front() are the observation file, as path
  // and read_own_uncertainty assume. Moving the owners leaves the objects in place, so obs, geo
  // and mask stay valid below.
  for (auto& f : by_role) {
    if (!f) continue;
    files_.push_back(f->path);
    products_.push_back(f->product);
    open_.push_back(std::move(f));
  }

  fields_.resize(kNumQuantities);
  for (std::size_t q = 0; q < kNumQuantities; ++q) {
    const auto quantity = static_cast<Quantity>(q);
    // The three reflectances come from the observation file, the cloud class from the mask, and
    // the remaining quantities, such as angles, height and land/water, from the geolocation file.
    const ProductFile* from = q < kBands                       ? obs
                              : quantity == Quantity::cloud ? mask
                                                            : geo;
    if (from != nullptr) fields_[q] = from->field(quantity);
  }
  for (std::size_t b = 0; b < kBands; ++b) quality_.push_back(obs->quality(static_cast<Quantity>(b)));
  // Borrowed from fields_, and null without a cloud mask. Screening, mask_classes and the
  // whole-granule quality flag all decide by this pointer.
  cloud_ = fields_[static_cast<std::size_t>(Quantity::cloud)].get();
  // The order matters: rows() reads the first entry and row_pixels() the second.
  dims_ = {{"y", obs->lines}, {"x", obs->pixels}};
}

// Leaves open_ empty and keeps the feed, whose presence makes read_raw take its blocks from there.
// The description is checked in the body because decoding later indexes these fields without
// further tests.
L1bScene::L1bScene(const SceneImage& image, std::unique_ptr<RowFeed> feed)
    : instrument_(image.instrument),
      month_(image.month),
      files_(image.files),
      products_(image.products),
      platform_(image.platform),
      start_time_(image.start_time),
      end_time_(image.end_time),
      dims_{{"y", image.lines}, {"x", image.pixels}},
      row_times_(image.row_times),
      feed_(std::move(feed)) {
  const std::string& source = files_.front();
  if (image.fields.size() != kNumQuantities || image.quality.size() != kBands) {
    throw GranuleError(source + ": the reader process described another scene");
  }
  for (const auto& f : image.fields) fields_.push_back(field_of(f));
  for (const auto& f : image.quality) quality_.push_back(field_of(f));
  // Only the cloud field may be absent; decode and mask_classes dereference the others
  // unconditionally.
  for (std::size_t q = 0; q < kNumQuantities; ++q) {
    if (fields_[q] == nullptr && static_cast<Quantity>(q) != Quantity::cloud) {
      throw GranuleError(source + ": the reader process described a scene without " +
                         "one of its fields");
    }
  }
  cloud_ = fields_[static_cast<std::size_t>(Quantity::cloud)].get();
  // A band without an index still takes an empty slot. A non-empty index_ thus means that indexes
  // were requested, and it tells read_raw to expect kBands more buffers.
  if (image.own_uncertainty_read) {
    for (const auto& x : image.index) {
      if (!x) {
        index_.emplace_back();
        continue;
      }
      index_.push_back(
          UncertaintyIndex{field_of(x->field), x->specified_percent, x->scaling_factor});
    }
    if (index_.size() != kBands) {
      throw GranuleError(source + ": the reader process described another scene");
    }
  }
  if (image.lines == 0 || image.pixels == 0) throw GranuleError(source + ": holds no pixels");
}

// Records the uncertainty indexes as they stand now, so read_own_uncertainty must be called first
// if the receiving scene is to have them: that scene cannot request them later.
SceneImage L1bScene::image() const {
  SceneImage s;
  s.instrument = instrument_;
  s.month = month_;
  s.files = files_;
  s.products = products_;
  s.platform = platform_;
  s.start_time = start_time_;
  s.end_time = end_time_;
  s.lines = rows();
  s.pixels = row_pixels();
  s.row_times = row_times_;
  for (const auto& f : fields_) s.fields.push_back(image_of(f.get()));
  for (const auto& f : quality_) s.quality.push_back(image_of(f.get()));
  s.own_uncertainty_read = !index_.empty();
  for (const auto& x : index_) {
    if (!x) {
      s.index.emplace_back();
      continue;
    }
    s.index.push_back(
        IndexImage{*image_of(x->field.get()), x->specified_percent, x->scaling_factor});
  }
  return s;
}

// The fields, declared after the files, are released before them.
L1bScene::~L1bScene() = default;

void L1bScene::read_raw(std::size_t first, std::size_t count, granule::RawRows& raw) const {
  const std::size_t n = count * row_pixels();
  if (feed_) {
    feed_->read(first, count, raw);
    // Every buffer decode reads holds its n values: nothing the reader
    // process sends is read past its end.
    std::vector<const StoredField*> buffers;  // in the order of the raw buffers
    // Must list the fields in the same order as the local branch below fills them, with null for
    // an absent one.
    for (const auto& f : fields_) buffers.push_back(f.get());
    for (const auto& f : quality_) buffers.push_back(f.get());
    for (const auto& x : index_) buffers.push_back(x ? x->field.get() : nullptr);
    // The number of buffers is compared first, and the loop stops once `fits` is false, so
    // raw.values[k] is not indexed beyond its size.
    bool fits = raw.first == first && raw.count == count && raw.values.size() == buffers.size();
    for (std::size_t k = 0; fits && k < buffers.size(); ++k) {
      // For 10 rows of 1000 pixels a present field needs 10 * 1000 * 8 = 80000 bytes, and an
      // absent one must come empty.
      fits = raw.values[k].size() == (buffers[k] != nullptr ? n * sizeof(double) : 0);
    }
    if (!fits) {
      throw GranuleError(path() + ": the reader process sent another block than asked for");
    }
    return;
  }
  raw.first = first;
  raw.count = count;
  // Sized on each call because a caller may pass in buffers left from an earlier block.
  raw.values.resize(kNumQuantities + kBands);
  const auto fill = [&](std::size_t k, const StoredField* f) {
    if (f == nullptr) {
      // Emptied rather than left alone, so that values of an earlier block cannot remain under an
      // absent field.
      raw.values[k].clear();
      return;
    }
    raw.values[k].resize(n * sizeof(double));
    f->read(first, count, reinterpret_cast<double*>(raw.values[k].data()));
  };
  for (std::size_t q = 0; q < kNumQuantities; ++q) fill(q, fields_[q].get());
  for (std::size_t b = 0; b < kBands; ++b) fill(kNumQuantities + b, quality_[b].get());
  if (index_.empty()) return;
  // Extends the list without disturbing the buffers just filled; the index of band b lands at
  // kNumQuantities + kBands + b, where decode_own_uncertainty looks for it.
  raw.values.resize(kNumQuantities + 2 * kBands);
  for (std::size_t b = 0; b < kBands; ++b) {
    fill(kNumQuantities + kBands + b, index_[b] ? index_[b]->field.get() : nullptr);
  }
}

// Calling it again changes nothing. On a scene with a feed it succeeds only if the image already
// carried the indexes.
void L1bScene::read_own_uncertainty() {
  if (!index_.empty()) return;
  if (feed_) {
    throw GranuleError(path() + ": its uncertainty indexes were not asked of the reader process");
  }
  const ProductFile& obs = *open_.front();
  // Collected in a local first, so that an exception on a later band leaves the scene as if
  // nothing had been requested.
  std::vector<std::optional<UncertaintyIndex>> index;
  for (std::size_t b = 0; b < kBands; ++b) {
    index.push_back(obs.uncertainty_index(static_cast<Quantity>(b)));
  }
  index_ = std::move(index);
}

std::array<bool, 3> L1bScene::own_uncertainty_bands() const {
  std::array<bool, 3> own{};
  for (std::size_t b = 0; b < index_.size(); ++b) own[b] = index_[b].has_value();
  return own;
}

// Differs from index_ being non-empty: when indexes were requested but no band has one, the answer
// is false.
bool L1bScene::has_own_uncertainty() const {
  for (const auto& x : index_) {
    if (x) return true;
  }
  return false;
}

// Needs the same block's pixels already filled by decode, because the relative uncertainty is
// scaled by their reflectances. The block must have been read after read_own_uncertainty, or the
// index buffers are not there.
void L1bScene::decode_own_uncertainty(const granule::RawRows& raw,
                                      std::span<const PixelInput> pixels,
                                      std::span<GivenUncertainty> sigma) const {
  const std::size_t n = raw.count * row_pixels();
  // Pixels and bands skipped below keep this default, so results of an earlier block do not show
  // through.
  for (std::size_t i = 0; i < n; ++i) sigma[i] = GivenUncertainty{};
  for (std::size_t b = 0; b < index_.size(); ++b) {
    if (!index_[b]) continue;
    const UncertaintyIndex& u = *index_[b];
    const double* stored = values(raw, kNumQuantities + kBands + b);
    for (std::size_t i = 0; i < n; ++i) {
      const double x = stored[i];
      if (u.field->missing(x) || x < 0.0 || x > kLastUncertaintyIndex) continue;
      const PixelInput& p = pixels[i];
      const float refw = b == 0 ? p.refw466 : b == 1 ? p.refw644 : p.refw212;
      // The L1B's relation: the relative uncertainty in percent.
      const float percent = u.specified_percent * expf(static_cast<float>(x) / u.scaling_factor);
      // The absolute value keeps sigma non-negative for a negative reflectance. A relative
      // uncertainty is unchanged by the division by the cosine, so it can be applied to the
      // corrected value.
      sigma[i].refw[b] = fabsf(refw) * (percent / 100.0f);
    }
  }
}

// Fills the inputs of screened pixels too and reports the reason in `screen`. Tests for missing
// values and classes look at the stored numbers, before any unpacking.
void L1bScene::decode(const granule::RawRows& raw, std::span<PixelInput> pixels,
                      std::span<std::uint8_t> screen) const {
  const std::size_t n = raw.count * row_pixels();
  const auto q = [](Quantity x) { return static_cast<std::size_t>(x); };
  const auto at = [&](Quantity x, std::size_t i) { return values(raw, q(x))[i]; };
  // The unpacked value, rounded once to float.
  const auto real_value = [&](Quantity x, std::size_t i) {
    return fields_[q(x)]->unpack(at(x, i));
  };
  const auto real = [&](Quantity x, std::size_t i) { return static_cast<float>(real_value(x, i)); };
  for (std::size_t i = 0; i < n; ++i) {
    bool missing = false;
    for (std::size_t k = 0; k < kNumQuantities; ++k) {
      // The field is tested first because the buffer of an absent one is empty; the quality and
      // cloud tests below guard their buffers in the same way.
      if (fields_[k] && fields_[k]->missing(values(raw, k)[i])) missing = true;
    }
    for (std::size_t b = 0; b < kBands; ++b) {
      if (quality_[b] && values(raw, kNumQuantities + b)[i] != 0.0) missing = true;
    }
    // A mask value that is no class is missing too.
    if (!is_class(at(Quantity::land_water, i), kLastLandWaterClass)) missing = true;
    if (cloud_ != nullptr && !is_class(at(Quantity::cloud, i), kLastCloudClass)) missing = true;
    PixelInput& p = pixels[i];
    p.solar_zenith = real(Quantity::solar_zenith, i);
    p.solar_azimuth = real(Quantity::solar_azimuth, i);
    p.view_zenith = real(Quantity::view_zenith, i);
    p.view_azimuth = real(Quantity::view_azimuth, i);
    p.longitude = real(Quantity::longitude, i);
    p.latitude = real(Quantity::latitude, i);
    // Takes the double rather than `real`, which would round the metres to float before the
    // conversion and so round twice.
    p.height_km = height_km_of_metres(real_value(Quantity::height_m, i));
    // The stored reflectance factor is rho * cos(solar zenith); the
    // retrieval takes rho.
    const float mu0 = cosf(kDegToRad * p.solar_zenith);
    // At a solar zenith of 60 degrees mu0 is 0.5, so a stored factor of 0.1 becomes a reflectance
    // of 0.2.
    p.refw466 = real(Quantity::refl466, i) / mu0;
    p.refw644 = real(Quantity::refl644, i) / mu0;
    p.refw212 = real(Quantity::refl212, i) / mu0;
    p.month = month_;
    granule::Screen s = granule::Screen::retrieve;
    // The first reason that applies wins. Missing comes first because a land/water value that is
    // no class would otherwise be reported as not_land; a cloudy pixel over water is not_land.
    if (missing) {
      s = granule::Screen::missing_input;
    } else if (at(Quantity::land_water, i) != kLandClass) {
      s = granule::Screen::not_land;
    } else if (cloud_ != nullptr && at(Quantity::cloud, i) < kFirstClearClass) {
      s = granule::Screen::cloudy;
    }
    screen[i] = static_cast<std::uint8_t>(s);
    // Month 0 is no calendar month, so a screened pixel has no valid month; its other inputs stay
    // as decoded.
    if (s != granule::Screen::retrieve) p.month = 0;
  }
}

void L1bScene::mask_classes(const granule::RawRows& raw, std::span<std::int8_t> land_water,
                            std::span<std::int8_t> cloud) const {
  const std::size_t n = raw.count * row_pixels();
  const auto lw = static_cast<std::size_t>(Quantity::land_water);
  const auto cm = static_cast<std::size_t>(Quantity::cloud);
  // A stored value that is no class (a byte of 200, a float's fraction or
  // NaN) is none.
  const auto as_class = [](const StoredField& f, double stored, double last) {
    // The class test must come before the cast: a double such as 200 does not fit an int8_t, and
    // converting it would be undefined.
    return !f.missing(stored) && is_class(stored, last) ? static_cast<std::int8_t>(stored)
                                                        : std::int8_t{-1};
  };
  for (std::size_t i = 0; i < n; ++i) {
    land_water[i] = as_class(*fields_[lw], values(raw, lw)[i], kLastLandWaterClass);
    // Without a mask the cloud buffer is empty, so it must not be indexed.
    cloud[i] = cloud_ == nullptr ? std::int8_t{-1}
                                 : as_class(*cloud_, values(raw, cm)[i], kLastCloudClass);
  }
}

std::uint32_t L1bScene::qa_flags_of_every_pixel() const {
  return cloud_ != nullptr ? 0u : qa_bit(QaFlag::not_cloud_screened);
}

Acquisition L1bScene::acquisition() const {
  Acquisition a;
  const std::string name(instrument_name(instrument_));
  // The front entry is the observation file's product, since products_ keeps the role order.
  a.claims.push_back({"its L1B products " + products_.front(), instrument_, name});
  a.platform = platform_;
  // The times are converted only here; the members keep the stored text, which image() passes on
  // unchanged.
  a.time_coverage_start = iso8601_time(start_time_);
  a.time_coverage_end = iso8601_time(end_time_);
  return a;
}

}  // namespace aod::sensors
