#include "granule/granule_writer.h"

#include <fcntl.h>
#include <hdf5.h>
#include <libdeflate.h>
#include <netcdf.h>
#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "granule/library_exit.h"
#include "granule/netcdf_check.h"
#include "schema/coordinates.h"
#include "schema/global_attributes.h"
#include "schema/output_variables.h"

namespace aod::granule {

namespace {

// Pixels per chunk: large enough to compress well and to cost little per
// call, small enough that reading, retrieving and writing blocks of this
// size overlap.
constexpr std::size_t kChunkPixels = 32768;
// Fast deflate with byte shuffling: most of the gain at a fraction of the
// time of higher levels.
constexpr int kDeflateLevel = 1;
// The level of the chunks compressed on the worker threads (libdeflate's
// levels; its fastest is some twice zlib's level 1 in speed, for a stream
// of the same kind and much the same size).
constexpr int kChunkDeflateLevel = 1;
// Pixels per chunk of an output whose pixels come as they are read (a CSV
// input's): small enough that the rows held back until a chunk fills cost
// little memory.
constexpr std::size_t kStreamedChunkPixels = 4096;

void put_text(int ncid, int varid, const char* name, std::string_view value,
              const std::string& where) {
  nc_check(nc_put_att_text(ncid, varid, name, value.size(), value.data()),
           where + ": attribute " + name);
}

// The files of a files row of the global attributes, as the row says.
void put_digests(int ncid, const GlobalAttribute& row, const std::vector<FileDigest>& files,
                 const std::string& where) {
  const int n = static_cast<int>(files.size());
  nc_check(nc_put_att_int(ncid, NC_GLOBAL, file_count_attribute(row).c_str(), NC_INT, 1, &n),
           where);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileDigest& f = files[i];
    put_text(ncid, NC_GLOBAL, file_attribute(row, i + 1).c_str(), f.name, where);
    const unsigned long long size = f.size;
    nc_check(nc_put_att_ulonglong(ncid, NC_GLOBAL, file_attribute(row, i + 1, "size").c_str(),
                                  NC_UINT64, 1, &size),
             where);
    put_text(ncid, NC_GLOBAL, file_attribute(row, i + 1, "sha256").c_str(), f.sha256, where);
  }
}

nc_type nc_type_of(OutputType type) {
  switch (type) {
    case OutputType::int8:
      return NC_BYTE;
    case OutputType::uint32:
      return NC_UINT;
    case OutputType::float64:
      return NC_DOUBLE;
    case OutputType::float32:
      break;
  }
  return NC_FLOAT;
}

// The pixel coordinates travel in a block as its latitude and longitude,
// in this order (OutputBlock; encode and write take them so).
constexpr bool pixel_coordinates_are_latitude_then_longitude() {
  std::size_t k = 0;
  for (const Coordinate& c : kCoordinates) {
    if (c.shape != CoordinateShape::pixel) continue;
    const CoordinateValue expected =
        k++ == 0 ? CoordinateValue::pixel_latitude : CoordinateValue::pixel_longitude;
    if (c.value != expected) return false;
  }
  return k == 2;
}
static_assert(pixel_coordinates_are_latitude_then_longitude());

}  // namespace

namespace {

// Variable V of the pixels [begin, end) of a block of n: a loop of its own,
// in which the variable's value function and presence rule are known to the
// compiler (inlined and folded, not a call through a pointer per value).
template <std::size_t V>
void fill_variable(std::span<const PixelRetrieval> results, std::size_t begin, std::size_t end,
                   std::size_t n, float* out) {
  if constexpr (kOutputVariables[V].shape == OutputShape::pixel) {
    for (std::size_t i = begin; i < end; ++i) out[i] = output_value_of<V>(results[i], 0);
  } else {
    for (int b = 1; b <= NLWAV; ++b) {
      float* dst = out + static_cast<std::size_t>(b - 1) * n;
      for (std::size_t i = begin; i < end; ++i) dst[i] = output_value_of<V>(results[i], b);
    }
  }
}

template <std::size_t... V>
void fill_variables(std::span<const PixelRetrieval> results, std::size_t begin, std::size_t end,
                    std::size_t n, OutputBlock& block, std::index_sequence<V...>) {
  (fill_variable<V>(results, begin, end, n, block.values[V].data()), ...);
}

}  // namespace

void fill_output_block(std::span<const PixelInput> pixels, std::span<const PixelRetrieval> results,
                       OutputBlock& block, const AodUncertainty* uncertainty) {
  const std::size_t n = results.size();
  constexpr std::size_t kMain = kOutputVariables.size();
  block.values.resize(kMain + (uncertainty != nullptr ? kUncertaintyVariables.size() : 0));
  for (std::size_t v = 0; v < kMain; ++v) {
    const bool band = kOutputVariables[v].shape == OutputShape::band_and_pixel;
    block.values[v].resize(band ? n * NLWAV : n);
  }
  for (std::size_t v = kMain; v < block.values.size(); ++v) block.values[v].resize(n);
  block.latitude.resize(n);
  block.longitude.resize(n);
  // Ranges of pixels on the worker threads.
  constexpr std::size_t kGrain = 4096;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      fill_variables(results, r.begin(), r.end(), n, block,
                                     std::make_index_sequence<kOutputVariables.size()>{});
                      for (std::size_t i = r.begin(); i < r.end(); ++i) {
                        block.latitude[i] = pixels[i].latitude;
                        block.longitude[i] = pixels[i].longitude;
                      }
                      if (uncertainty == nullptr) return;
                      for (std::size_t k = 0; k < kUncertaintyVariables.size(); ++k) {
                        const UncertaintyVariable& var = kUncertaintyVariables[k];
                        float* out = block.values[kMain + k].data();
                        for (std::size_t i = r.begin(); i < r.end(); ++i) {
                          out[i] = output_value(var, results[i], uncertainty[i]);
                        }
                      }
                    });
}

namespace {

std::size_t leading(const std::vector<Dimension>& dims) {
  return dims.empty() ? 1 : dims.front().length;
}
std::size_t trailing(const std::vector<Dimension>& dims) {
  std::size_t n = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) n *= dims[i].length;
  return n;
}

}  // namespace

// A compressor and its scratch, one per worker thread, kept from block to
// block: allocating them per chunk costs more than compressing it.
namespace {

// HDF5 keeps its error stack, and the switch that prints it, per thread (a
// thread-safe build): each call that may come on another thread than the
// file's creation turns the printing off, so that a failure (a full disk)
// says only the program's own line, never the library's stack.
void quiet_library_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

}  // namespace

struct GranuleWriter::ChunkEncoder {
  ChunkEncoder() : compressor(libdeflate_alloc_compressor(kChunkDeflateLevel)) {
    if (compressor == nullptr) throw std::bad_alloc();
  }
  ~ChunkEncoder() { libdeflate_free_compressor(compressor); }
  ChunkEncoder(const ChunkEncoder&) = delete;
  ChunkEncoder& operator=(const ChunkEncoder&) = delete;
  libdeflate_compressor* compressor;
  std::vector<unsigned char> plain;     // a chunk's values as stored
  std::vector<unsigned char> shuffled;  // the same, byte-shuffled
  std::vector<unsigned char> packed;    // the compressed stream, at its bound
};

struct GranuleWriter::ChunkEncoders : tbb::enumerable_thread_specific<ChunkEncoder> {};

GranuleWriter::GranuleWriter(const std::string& path, const GranuleReader& input,
                             const OutputMetadata& meta)
    : GranuleWriter(path, input.dims(), &input, meta, nullptr) {}

GranuleWriter::GranuleWriter(const std::string& path, const std::vector<Dimension>& dimensions,
                             const OutputMetadata& meta)
    : GranuleWriter(path, dimensions, nullptr, meta, nullptr) {}

GranuleWriter::GranuleWriter(const std::string& path,
                             const std::vector<std::string>& text_variables,
                             const OutputMetadata& meta)
    : GranuleWriter(path, {{"pixel", 0}}, nullptr, meta, &text_variables) {}

GranuleWriter::GranuleWriter(const std::string& path, const std::vector<Dimension>& dimensions,
                             const GranuleReader* source, const OutputMetadata& meta,
                             const std::vector<std::string>* text_variables)
    : path_(path),
      shown_(meta.output_name.empty() ? path : meta.output_name),
      rows_(leading(dimensions)),
      row_pixels_(trailing(dimensions)),
      rank_(dimensions.size()),
      streamed_(text_variables != nullptr),
      uncertainty_(meta.uncertainty),
      encoders_(std::make_unique<ChunkEncoders>()),
      data_files_(meta.data_files) {
  no_hdf5_shutdown_at_exit();
  quiet_library_errors();
  if (streamed_) {
    // The file is made at the end, when the number of pixels is known: a
    // fixed `pixel` dimension, which every reader takes (cdo takes no
    // unlimited dimension but time's).  Until then the chunks, compressed
    // as the file will store them, wait in a scratch file beside it, and
    // the texts in memory.
    chunk_rows_ = kStreamedChunkPixels;
    rows_ = 0;
    lengths_ = {0};
    deferred_meta_ = std::make_unique<OutputMetadata>(meta);
    for (const std::string& name : *text_variables) texts_.push_back({name, {}, {}, 0});
    const std::string scratch = path + ".chunks";
    spool_ = ::open(scratch.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (spool_ < 0) {
      throw GranuleError(shown_ + ": cannot create its scratch file: " + std::strerror(errno));
    }
    ::unlink(scratch.c_str());
    return;
  }
  define_file(dimensions, source, meta, nullptr);
}

void GranuleWriter::define_file(const std::vector<Dimension>& dimensions,
                                const GranuleReader* source, const OutputMetadata& meta,
                                const std::vector<TextVariable>* text_variables) {
  const std::string& path = path_;
  nc_check(nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &ncid_), shown_ + ": cannot create");
  try {
    const std::string& where = shown_;
    if (!streamed_) {
      chunk_rows_ = rank_ == 0 ? 1 : std::clamp<std::size_t>(kChunkPixels / row_pixels_, 1, rows_);
    }

    // Dimensions: the input's, then the bands.
    std::vector<int> dims;
    for (const Dimension& d : dimensions) {
      int id = -1;
      nc_check(nc_def_dim(ncid_, d.name.c_str(), d.length, &id),
               where + ": dimension '" + d.name + "'");
      dims.push_back(id);
    }
    int band_dim = -1;
    nc_check(nc_def_dim(ncid_, std::string(kBandDimension).c_str(), NLWAV, &band_dim),
             where + ": dimension '" + std::string(kBandDimension) + "'");
    std::vector<std::size_t> chunks;
    for (const Dimension& d : dimensions) {
      chunks.push_back(d.length);
      lengths_.push_back(d.length);
    }
    if (!chunks.empty()) chunks[0] = std::min(chunk_rows_, std::max<std::size_t>(rows_, 1));

    auto define = [&](const char* name, nc_type type, bool per_band) {
      std::vector<int> ids;
      std::vector<std::size_t> ch;
      if (per_band) {
        ids.push_back(band_dim);
        ch.push_back(1);
      }
      ids.insert(ids.end(), dims.begin(), dims.end());
      ch.insert(ch.end(), chunks.begin(), chunks.end());
      int id = -1;
      const std::string what = where + ": variable '" + std::string(name) + "'";
      nc_check(nc_def_var(ncid_, name, type, static_cast<int>(ids.size()), ids.data(), &id), what);
      if (!ids.empty() && rank_ > 0) {
        nc_check(nc_def_var_chunking(ncid_, id, NC_CHUNKED, ch.data()), what);
        nc_check(nc_def_var_deflate(ncid_, id, 1, 1, kDeflateLevel), what);
      }
      return id;
    };

    // The input's coordinate variables, with their attributes.
    std::vector<std::pair<int, int>> copies;  // (input id, output id)
    const std::vector<std::string> no_coordinates;
    for (const std::string& name :
         source != nullptr ? source->coordinate_variables() : no_coordinates) {
      const GranuleReader& input = *source;
      int in_id = -1;
      nc_type type = NC_NAT;
      int natts = 0;
      nc_check(nc_inq_varid(input.ncid(), name.c_str(), &in_id), input.path() + ": " + name);
      nc_check(nc_inq_var(input.ncid(), in_id, nullptr, &type, nullptr, nullptr, &natts),
               input.path() + ": " + name);
      const auto pos = static_cast<std::size_t>(
          std::find_if(input.dims().begin(), input.dims().end(),
                       [&](const Dimension& d) { return d.name == name; }) -
          input.dims().begin());
      int out_id = -1;
      nc_check(nc_def_var(ncid_, name.c_str(), type, 1, &dims[pos], &out_id),
               where + ": variable '" + name + "'");
      for (int a = 0; a < natts; ++a) {
        char att[NC_MAX_NAME + 1] = {};
        nc_check(nc_inq_attname(input.ncid(), in_id, a, att), input.path() + ": " + name);
        nc_check(nc_copy_att(input.ncid(), in_id, att, ncid_, out_id),
                 where + ": variable '" + name + "': attribute " + att);
      }
      copies.emplace_back(in_id, out_id);
    }

    // The coordinates of the table; the pixel ones chunked as the
    // variables are, as they are written with them.
    // The rows' times, where the input gives them: one per row of the
    // outermost pixel dimension, given to each pixel of the row.
    const bool row_times = !meta.row_times.empty() && rank_ > 0;
    if (row_times && meta.row_times.size() != rows_) {
      throw GranuleError(where + ": " + std::to_string(meta.row_times.size()) + " row times for " +
                         std::to_string(rows_) + " rows");
    }
    std::vector<int> coordinate_ids;
    for (const Coordinate& c : kCoordinates) {
      const std::string name(c.name);
      const std::string what = where + ": variable '" + name + "'";
      int id = -1;
      if (c.shape == CoordinateShape::row && !row_times) {
        coordinate_ids.push_back(-1);
        continue;
      }
      switch (c.shape) {
        case CoordinateShape::row:
          id = define(name.c_str(), nc_type_of(c.type), false);
          break;
        case CoordinateShape::band:
          nc_check(nc_def_var(ncid_, name.c_str(), nc_type_of(c.type), 1, &band_dim, &id), what);
          break;
        case CoordinateShape::scalar:
          nc_check(nc_def_var(ncid_, name.c_str(), nc_type_of(c.type), 0, nullptr, &id), what);
          break;
        case CoordinateShape::pixel:
          id = define(name.c_str(), nc_type_of(c.type), false);
          (c.value == CoordinateValue::pixel_latitude ? lat_id_ : lon_id_) = id;
          break;
      }
      put_text(ncid_, id, "long_name", c.long_name, what);
      put_text(ncid_, id, "standard_name", c.standard_name, what);
      put_text(ncid_, id, "units", c.units, what);
      coordinate_ids.push_back(id);
    }

    // A variable of the output tables, with its attributes.
    const auto define_output = [&](const OutputVariable& v) {
      const std::string name(v.name);
      const nc_type type = nc_type_of(v.type);
      const int id = define(name.c_str(), type, v.shape == OutputShape::band_and_pixel);
      const std::string what = where + ": variable '" + name + "'";
      if (type == NC_FLOAT) {
        nc_check(nc_put_att_float(ncid_, id, "_FillValue", NC_FLOAT, 1, &kFill), what);
      } else {
        // Codes and masks have a value for every pixel and no fill, so
        // that readers decode them as integers.
        nc_check(nc_def_var_fill(ncid_, id, NC_NOFILL, nullptr), what);
      }
      put_text(ncid_, id, "long_name", v.long_name, what);
      if (!v.standard_name.empty()) put_text(ncid_, id, "standard_name", v.standard_name, what);
      // A quantity whose unit the tables fix but do not state carries no
      // units attribute rather than a guessed one; its long_name says so.
      if (!v.units.empty()) put_text(ncid_, id, "units", v.units, what);
      if (v.flags != FlagTable::none) {
        std::string meanings;
        for (const std::string& m : flag_meanings(v)) meanings += (meanings.empty() ? "" : " ") + m;
        const std::vector<std::int64_t> values = flag_values(v);
        if (has_flag_masks(v) && type == NC_UINT) {
          std::vector<unsigned> masks(values.begin(), values.end());
          nc_check(nc_put_att_uint(ncid_, id, "flag_masks", NC_UINT, masks.size(), masks.data()),
                   what);
        } else {
          // Of the variable's type, as CF asks of flag values and masks.
          std::vector<signed char> codes;
          for (const std::int64_t x : values) codes.push_back(static_cast<signed char>(x));
          nc_check(nc_put_att_schar(ncid_, id, has_flag_masks(v) ? "flag_masks" : "flag_values",
                                    NC_BYTE, codes.size(), codes.data()),
                   what);
        }
        put_text(ncid_, id, "flag_meanings", meanings, what);
      }
      const std::string ancillary = ancillary_variables(v.name, uncertainty_);
      if (!ancillary.empty()) put_text(ncid_, id, "ancillary_variables", ancillary, what);
      put_text(ncid_, id, "coordinates", coordinates_attribute(v.name, row_times), what);
      varids_.push_back(id);
    };
    for (const OutputVariable& v : kOutputVariables) define_output(v);

    for (const GlobalAttribute& a : kGlobalAttributes) {
      const std::string name(a.name);
      switch (a.source) {
        case AttributeSource::constant:
          put_text(ncid_, NC_GLOBAL, name.c_str(), a.constant, where);
          break;
        case AttributeSource::text:
          if (!(meta.*a.text).empty())
            put_text(ncid_, NC_GLOBAL, name.c_str(), meta.*a.text, where);
          break;
        case AttributeSource::files:
          put_digests(ncid_, a, meta.*a.files, where);
          break;
      }
    }
    if (text_variables != nullptr) {
      // Each text a row of characters as long as the longest, padded with
      // NULs (a char array, which every reader takes; xarray and
      // netCDF4-python give back strings, by _Encoding).
      for (const TextVariable& t : *text_variables) {
        const std::string what = where + ": variable '" + t.name + "'";
        int length_dim = -1;
        nc_check(nc_def_dim(ncid_, (t.name + "_length").c_str(),
                            std::max<std::size_t>(t.longest, 1), &length_dim),
                 what);
        const std::array<int, 2> ids{dims[0], length_dim};
        int id = -1;
        nc_check(nc_def_var(ncid_, t.name.c_str(), NC_CHAR, 2, ids.data(), &id), what);
        const std::array<std::size_t, 2> ch{chunks[0], std::max<std::size_t>(t.longest, 1)};
        nc_check(nc_def_var_chunking(ncid_, id, NC_CHUNKED, ch.data()), what);
        nc_check(nc_def_var_deflate(ncid_, id, 0, 1, kDeflateLevel), what);
        put_text(ncid_, id, "_Encoding", "utf-8", what);
        text_ids_.push_back(id);
      }
    }
    // The uncertainty's variables, where asked for.
    if (uncertainty_) {
      for (const UncertaintyVariable& u : kUncertaintyVariables) define_output(u.var);
    }
    nc_check(nc_enddef(ncid_), where);

    // The coordinates the metadata gives; the pixels' come with them.
    for (std::size_t k = 0; k < kCoordinates.size(); ++k) {
      const Coordinate& c = kCoordinates[k];
      const float* values = nullptr;
      if (c.value == CoordinateValue::band_centres) values = meta.band_centres_um.data();
      if (c.value == CoordinateValue::aod553_band) values = &meta.band_centres_um[kAod553Band - 1];
      if (values != nullptr) {
        nc_check(nc_put_var_float(ncid_, coordinate_ids[k], values),
                 where + ": " + std::string(c.name));
      }
      if (c.value == CoordinateValue::row_time && row_times) {
        // Each pixel its row's time, a block of chunks at a time.
        std::vector<double> block;
        for (std::size_t first = 0; first < rows_; first += chunk_rows_) {
          const std::size_t count = std::min(chunk_rows_, rows_ - first);
          block.clear();
          for (std::size_t r = first; r < first + count; ++r) {
            block.insert(block.end(), row_pixels_, meta.row_times[r]);
          }
          std::vector<std::size_t> start(rank_, 0);
          std::vector<std::size_t> edge = lengths_;
          start[0] = first;
          edge[0] = count;
          nc_check(
              nc_put_vara_double(ncid_, coordinate_ids[k], start.data(), edge.data(), block.data()),
              where + ": " + std::string(c.name));
        }
      }
    }
    for (const auto& [in_id, out_id] : copies) {
      std::size_t len = 0;
      int dimid = -1;
      const GranuleReader& input = *source;
      nc_inq_vardimid(input.ncid(), in_id, &dimid);
      nc_inq_dimlen(input.ncid(), dimid, &len);
      std::vector<double> values(len);
      nc_check(nc_get_var_double(input.ncid(), in_id, values.data()),
               input.path() + ": cannot read a coordinate variable");
      nc_check(nc_put_var_double(ncid_, out_id, values.data()), where + ": coordinate variable");
    }
    if (text_variables != nullptr) write_texts();
    if (rank_ > 0) {
      // The pixel variables' chunks are compressed on the worker threads
      // and stored by the HDF5 library's direct chunk write, into the file
      // the netCDF library laid out: deflate on one thread would be slower
      // than the retrieval on all of them.
      const int id = ncid_;
      ncid_ = -1;
      nc_check(nc_close(id), where);
      quiet_library_errors();
      file_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
      if (file_ < 0) throw GranuleError(where + ": cannot reopen to write its chunks");
      std::vector<std::string> names;
      for (const Coordinate& c : kCoordinates) {
        if (c.shape == CoordinateShape::pixel) names.emplace_back(c.name);
      }
      for (const OutputVariable& v : kOutputVariables) names.emplace_back(v.name);
      if (uncertainty_) {
        for (const UncertaintyVariable& u : kUncertaintyVariables) names.emplace_back(u.var.name);
      }
      for (const std::string& name : names) {
        const hid_t d = H5Dopen2(file_, name.c_str(), H5P_DEFAULT);
        if (d < 0) throw GranuleError(where + ": variable '" + name + "': cannot reopen");
        datasets_.push_back(d);
      }
    }
  } catch (...) {
    release();
    throw;
  }
}

GranuleWriter::~GranuleWriter() { release(); }

void GranuleWriter::release() {
  quiet_library_errors();
  if (spool_ >= 0) ::close(spool_);
  spool_ = -1;
  if (ncid_ >= 0) nc_close(ncid_);
  ncid_ = -1;
  for (const hid_t d : datasets_) H5Dclose(d);
  datasets_.clear();
  if (file_ >= 0) H5Fclose(file_);
  file_ = -1;
}

namespace {

// One chunk as the HDF5 filter pipeline of the variable (shuffle, then
// deflate) would store it: `n` values padded with `fill` to `chunk` values
// (the padding lies beyond the variable's extent: no reader sees it).
template <typename T>
T stored(float value) {
  return static_cast<T>(value);
}


template <typename T>
void encode_chunk(const float* values, std::size_t n, std::size_t chunk, T fill,
                  GranuleWriter::ChunkEncoder& encoder, std::vector<unsigned char>& out) {
  // The values as stored, then byte j of value i at j * chunk + i, as the
  // shuffle filter stores them (one pass a byte: far fewer instructions
  // than scattering each value's bytes).
  constexpr std::size_t kSize = sizeof(T);
  const std::size_t bytes = chunk * kSize;
  std::vector<unsigned char>& shuffled = encoder.shuffled;
  std::vector<unsigned char>& plain = kSize == 1 ? shuffled : encoder.plain;
  plain.resize(bytes);
  shuffled.resize(bytes);
  for (std::size_t i = 0; i < chunk; ++i) {
    const T v = i < n ? stored<T>(values[i]) : fill;
    std::memcpy(plain.data() + i * kSize, &v, kSize);
  }
  if constexpr (kSize > 1) {
    for (std::size_t j = 0; j < kSize; ++j) {
      unsigned char* dst = shuffled.data() + j * chunk;
      const unsigned char* src = plain.data() + j;
      for (std::size_t i = 0; i < chunk; ++i) dst[i] = src[i * kSize];
    }
  }
  // A zlib stream, as the deflate filter writes and reads.
  // Compressed into the thread's buffer, kept at the bound from chunk to
  // chunk, and only the stream's bytes copied out: growing `out` to the
  // bound zeroed all of it for each chunk.
  std::vector<unsigned char>& packed = encoder.packed;
  packed.resize(libdeflate_zlib_compress_bound(encoder.compressor, bytes));
  const std::size_t size = libdeflate_zlib_compress(encoder.compressor, shuffled.data(), bytes,
                                                    packed.data(), packed.size());
  if (size == 0) throw GranuleError("cannot compress a chunk");
  out.assign(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(size));
}

}  // namespace

void GranuleWriter::encode(OutputBlock& block) const {
  if (file_ < 0 && !streamed_) {
    block.chunks.clear();
    return;
  }
  const std::size_t n = block.rows * row_pixels_;
  // A streamed output's blocks are whole chunks but the last; a first block
  // shorter than a chunk is the whole output, whose chunks are then as
  // long as it (a fixed dimension takes no longer chunk).
  const std::size_t chunk =
      (streamed_ && block.first_row == 0 && block.rows < chunk_rows_ ? block.rows : chunk_rows_) *
      row_pixels_;
  // The chunks in writing order: latitude, longitude, then each variable
  // (band after band).
  struct Source {
    const float* values;
    OutputType type;
  };
  std::vector<Source> sources{{block.latitude.data(), OutputType::float32},
                              {block.longitude.data(), OutputType::float32}};
  for (std::size_t v = 0; v < kOutputVariables.size(); ++v) {
    const OutputVariable& var = kOutputVariables[v];
    const int bands = var.shape == OutputShape::pixel ? 1 : NLWAV;
    for (int b = 0; b < bands; ++b) {
      sources.push_back({block.values[v].data() + static_cast<std::size_t>(b) * n, var.type});
    }
  }
  for (std::size_t v = kOutputVariables.size(); v < block.values.size(); ++v) {
    sources.push_back(
        {block.values[v].data(), kUncertaintyVariables[v - kOutputVariables.size()].var.type});
  }
  // A chunk whose values are those of an earlier chunk of the same type
  // (fit_err and err644 wherever the row shows every value; a variable
  // all fill) is stored as the same bytes: compressed once and copied.
  std::vector<std::size_t> same_as(sources.size());
  for (std::size_t c = 0; c < sources.size(); ++c) {
    same_as[c] = c;
    for (std::size_t e = 0; e < c; ++e) {
      if (same_as[e] == e && sources[e].type == sources[c].type &&
          std::memcmp(sources[e].values, sources[c].values, n * sizeof(float)) == 0) {
        same_as[c] = e;
        break;
      }
    }
  }
  block.chunks.resize(sources.size());
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, sources.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      GranuleWriter::ChunkEncoder& encoder = encoders_->local();
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        if (same_as[c] != c) continue;
                        const Source& s = sources[c];
                        std::vector<unsigned char>& out = block.chunks[c];
                        if (s.type == OutputType::int8) {
                          encode_chunk<signed char>(s.values, n, chunk, 0, encoder, out);
                        } else if (s.type == OutputType::uint32) {
                          encode_chunk<std::uint32_t>(s.values, n, chunk, 0u, encoder, out);
                        } else {
                          encode_chunk<float>(s.values, n, chunk, kFill, encoder, out);
                        }
                      }
                    });
  for (std::size_t c = 0; c < sources.size(); ++c) {
    if (same_as[c] != c) block.chunks[c] = block.chunks[same_as[c]];
  }
}

void GranuleWriter::write(const OutputBlock& block) {
  quiet_library_errors();
  if (block.values.size() !=
      kOutputVariables.size() + (uncertainty_ ? kUncertaintyVariables.size() : 0)) {
    throw GranuleError(shown_ + ": a block does not hold the values of every variable");
  }
  if (streamed_) {
    if (block.chunks.empty()) throw GranuleError(shown_ + ": a block was not encoded");
    if (block.first_row != rows_ || block.rows > chunk_rows_) {
      throw GranuleError(shown_ + ": a block is not the next chunk");
    }
    for (const std::vector<unsigned char>& bytes : block.chunks) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t w = ::pwrite(spool_, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(spooled_bytes_ + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          throw GranuleError(shown_ + ": cannot write its scratch file: " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(w);
      }
      spooled_.push_back({spooled_bytes_, bytes.size()});
      spooled_bytes_ += bytes.size();
    }
    rows_ += block.rows;
    return;
  }
  if (file_ >= 0) {
    write_chunks(block);
    return;
  }
  write_through_library(block);
}

void GranuleWriter::write_chunks(const OutputBlock& block) {
  {
    if (block.chunks.empty()) throw GranuleError(shown_ + ": a block was not encoded");
    std::vector<hsize_t> offset(rank_ + 1, 0);
    std::size_t c = 0;
    auto put = [&](std::size_t dataset, bool per_band, int band) {
      offset[0] = static_cast<hsize_t>(band);
      offset[per_band ? 1 : 0] = block.first_row;
      const std::vector<unsigned char>& bytes = block.chunks[c++];
      if (H5Dwrite_chunk(datasets_[dataset], H5P_DEFAULT, 0, offset.data(), bytes.size(),
                         bytes.data()) < 0) {
        throw GranuleError(shown_ + ": cannot write a chunk");
      }
      std::fill(offset.begin(), offset.end(), 0);
    };
    put(0, false, 0);
    put(1, false, 0);
    for (std::size_t v = 0; v < kOutputVariables.size(); ++v) {
      if (kOutputVariables[v].shape == OutputShape::pixel) {
        put(v + 2, false, 0);
      } else {
        for (int b = 0; b < NLWAV; ++b) put(v + 2, true, b);
      }
    }
    for (std::size_t v = kOutputVariables.size(); v < block.values.size(); ++v) {
      put(v + 2, false, 0);
    }
  }
}

void GranuleWriter::write_through_library(const OutputBlock& block) {
  const std::size_t n = block.rows * row_pixels_;
  // Pixel dimensions: rows [first, first + rows) of the leading one.
  std::vector<std::size_t> start(rank_ + 1, 0);
  std::vector<std::size_t> count(rank_ + 1, 1);
  if (rank_ > 0) {
    start[1] = block.first_row;
    count[1] = block.rows;
  }
  for (std::size_t d = 1; d < rank_; ++d) count[d + 1] = lengths_[d];
  std::vector<signed char> bytes;
  std::vector<unsigned> masks;
  auto put = [&](int id, bool per_band, const float* values, OutputType type, const char* name) {
    const std::size_t* s = per_band ? start.data() : start.data() + 1;
    const std::size_t* c = per_band ? count.data() : count.data() + 1;
    int st = NC_NOERR;
    if (type == OutputType::int8) {
      bytes.resize(n);
      for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<signed char>(values[i]);
      st = nc_put_vara_schar(ncid_, id, s, c, bytes.data());
    } else if (type == OutputType::uint32) {
      masks.resize(n);
      for (std::size_t i = 0; i < n; ++i) masks[i] = stored<std::uint32_t>(values[i]);
      st = nc_put_vara_uint(ncid_, id, s, c, masks.data());
    } else {
      st = nc_put_vara_float(ncid_, id, s, c, values);
    }
    nc_check(st, shown_ + ": variable '" + name + "': cannot write");
  };
  put(lat_id_, false, block.latitude.data(), OutputType::float32, "latitude");
  put(lon_id_, false, block.longitude.data(), OutputType::float32, "longitude");
  for (std::size_t v = 0; v < kOutputVariables.size(); ++v) {
    const OutputVariable& var = kOutputVariables[v];
    const std::string name(var.name);
    const OutputType type = var.type;
    if (var.shape == OutputShape::pixel) {
      put(varids_[v], false, block.values[v].data(), type, name.c_str());
    } else {
      for (int b = 0; b < NLWAV; ++b) {
        start[0] = static_cast<std::size_t>(b);
        put(varids_[v], true, block.values[v].data() + static_cast<std::size_t>(b) * n, type,
            name.c_str());
      }
      start[0] = 0;
    }
  }
  for (std::size_t v = kOutputVariables.size(); v < block.values.size(); ++v) {
    const OutputVariable& var = kUncertaintyVariables[v - kOutputVariables.size()].var;
    const std::string name(var.name);
    put(varids_[v], false, block.values[v].data(), var.type, name.c_str());
  }
}

void GranuleWriter::put_data_file_digests(const std::vector<FileDigest>& files) {
  quiet_library_errors();
  if (!takes_digests_later() || files.size() != data_files_.size()) {
    throw GranuleError(shown_ + ": the data files' checksums cannot be written after its values");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].size != data_files_[i].size) {
      throw GranuleError(files[i].name + ": changed while the run read it (" +
                         std::to_string(data_files_[i].size) + " bytes, then " +
                         std::to_string(files[i].size) + ")");
    }
    // A streamed output is made at the end, with them.
    if (streamed_) continue;
    // The text attribute as the netCDF library stored it (a string of its
    // length), written over with a text of that length.
    const std::string name =
        file_attribute(files_row(&OutputMetadata::data_files), i + 1, "sha256");
    const hid_t a = H5Aopen_by_name(file_, "/", name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    bool ok = a >= 0;
    if (ok) {
      const hid_t t = H5Aget_type(a);
      ok = t >= 0 && H5Tget_class(t) == H5T_STRING && H5Tget_size(t) == files[i].sha256.size() &&
           H5Awrite(a, t, files[i].sha256.data()) >= 0;
      if (t >= 0) H5Tclose(t);
      H5Aclose(a);
    }
    if (!ok) throw GranuleError(shown_ + ": attribute " + name + ": cannot write");
  }
  if (streamed_) deferred_meta_->data_files = files;
}

void GranuleWriter::put_input_file_digests(const std::vector<FileDigest>& files) {
  if (!streamed_ || ncid_ >= 0 || files.size() != deferred_meta_->input_files.size()) {
    throw GranuleError(shown_ + ": the input files' checksums cannot be written after its values");
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::uint64_t before = deferred_meta_->input_files[i].size;
    if (files[i].size != before) {
      throw GranuleError(files[i].name + ": changed while the run read it (" +
                         std::to_string(before) + " bytes, then " + std::to_string(files[i].size) +
                         ")");
    }
  }
  deferred_meta_->input_files = files;
}

void GranuleWriter::write_text(std::size_t k, std::size_t first,
                               const std::vector<std::string_view>& values) {
  TextVariable& t = texts_.at(k);
  if (first != t.ends.size()) throw GranuleError(shown_ + ": texts out of order");
  for (const std::string_view v : values) {
    t.text += v;
    t.ends.push_back(t.text.size());
    t.longest = std::max(t.longest, v.size());
  }
}

void GranuleWriter::write_texts() {
  // Through the library, a chunk of rows at a time.
  std::vector<char> rows;
  for (std::size_t k = 0; k < texts_.size(); ++k) {
    TextVariable& t = texts_[k];
    const std::size_t width = std::max<std::size_t>(t.longest, 1);
    for (std::size_t first = 0; first < rows_; first += chunk_rows_) {
      const std::size_t count = std::min(chunk_rows_, rows_ - first);
      rows.assign(count * width, '\0');
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = first + i == 0 ? 0 : t.ends[first + i - 1];
        std::memcpy(rows.data() + i * width, t.text.data() + begin, t.ends[first + i] - begin);
      }
      const std::array<std::size_t, 2> start{first, 0};
      const std::array<std::size_t, 2> edge{count, width};
      nc_check(nc_put_vara_text(ncid_, text_ids_[k], start.data(), edge.data(), rows.data()),
               shown_ + ": variable '" + t.name + "': cannot write");
    }
    t = TextVariable{t.name, {}, {}, t.longest};
  }
}

void GranuleWriter::finish_streamed() {
  for (const TextVariable& t : texts_) {
    if (t.ends.size() != rows_) throw GranuleError(shown_ + ": a text variable lacks rows");
  }
  define_file({{"pixel", rows_}}, nullptr, *deferred_meta_, &texts_);
  // The numbers, their chunks as the scratch file holds them.
  const std::size_t per_block =
      spooled_.size() / std::max<std::size_t>((rows_ + chunk_rows_ - 1) / chunk_rows_, 1);
  OutputBlock block;
  block.values.resize(kOutputVariables.size() + (uncertainty_ ? kUncertaintyVariables.size() : 0));
  block.chunks.resize(per_block);
  std::size_t c = 0;
  for (std::size_t first = 0; first < rows_; first += chunk_rows_) {
    for (std::vector<unsigned char>& bytes : block.chunks) {
      const Spooled& at = spooled_[c++];
      bytes.resize(at.size);
      std::size_t done = 0;
      while (done < at.size) {
        const ssize_t r = ::pread(spool_, bytes.data() + done, at.size - done,
                                  static_cast<off_t>(at.offset + done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          throw GranuleError(shown_ + ": cannot read its scratch file: " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(r);
      }
    }
    block.first_row = first;
    write_chunks(block);
  }
}

void GranuleWriter::close() {
  quiet_library_errors();
  if (streamed_) {
    finish_streamed();
    ::close(spool_);
    spool_ = -1;
  }
  if (file_ >= 0) {
    bool ok = true;
    for (const hid_t d : datasets_) ok = H5Dclose(d) >= 0 && ok;
    datasets_.clear();
    const hid_t f = file_;
    file_ = -1;
    ok = H5Fclose(f) >= 0 && ok;
    if (!ok) throw GranuleError(shown_ + ": cannot write");
    return;
  }
  const int id = ncid_;
  ncid_ = -1;
  nc_check(nc_close(id), shown_ + ": cannot write");
}

}  // namespace aod::granule
