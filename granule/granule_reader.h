// Reading a granule: the pixels of a NetCDF file (netCDF classic, 64-bit
// offset, CDF-5 or netCDF-4/HDF5) whose variables carry the names of the
// batch program's CSV columns.
//
// All inputs share one set of dimensions, in any number (a swath's (y, x),
// or one dimension of pixels); month and height_km may also be scalars.
// CF attributes are honoured: scale_factor/add_offset (packed values are
// unpacked in double precision and rounded once to float), _FillValue,
// missing_value and valid_min/valid_max/valid_range (a pixel with any input
// at a fill value or outside its valid range is marked missing), and units
// (degrees for angles and positions, km or m for the height, none or 1 for
// reflectances and the month; other units are an error).
//
// Pixels are read a block of rows of the leading dimension at a time, in
// the order of the file's storage (row-major), so that a granule of any
// size is read in bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/core.h"
#include "driver/text/error.h"
#include "granule/granule_error.h"
#include "pipeline/file_signature.h"
#include "schema/acquisition.h"

namespace aod::granule {

struct Dimension {
  std::string name;
  std::size_t length = 0;
};

struct StoredChunk;
class StoredChunks;

// A block of rows as stored in the file, one buffer per input variable; or,
// for a variable read by its stored chunks (granule/stored_chunks.h), the
// chunks that hold the block's rows, still to be decoded.
struct RawRows {
  std::size_t first = 0;
  std::size_t count = 0;
  std::vector<std::vector<unsigned char>> values;
  std::vector<std::vector<std::shared_ptr<StoredChunk>>> chunks;  // empty, or by variable
};

class GranuleReader {
 public:
  // Opens `path` and checks everything but the values: every input
  // variable present, of a numeric type, on the common dimensions, with
  // usable attributes.  Throws GranuleError.
  explicit GranuleReader(const std::string& path);
  ~GranuleReader();
  GranuleReader(const GranuleReader&) = delete;
  GranuleReader& operator=(const GranuleReader&) = delete;

  const std::string& path() const { return path_; }
  // The pixels' dimensions, outermost first (empty: one pixel).
  const std::vector<Dimension>& dims() const { return dims_; }
  std::size_t pixels() const { return rows_ * row_pixels_; }
  // Rows are the indices of the leading dimension (1 when there is none);
  // a row holds row_pixels() pixels.
  std::size_t rows() const { return rows_; }
  std::size_t row_pixels() const { return row_pixels_; }

  // Reads rows [first, first + count) into `pixels` (count * row_pixels()
  // of them, in storage order) and sets missing[i] to 1 where an input of
  // pixel i is at a fill value or outside its valid range (0 elsewhere);
  // such a pixel gets month 0.  Throws GranuleError when the file cannot
  // be read (a truncated or damaged file).
  void read_rows(std::size_t first, std::size_t count, std::span<PixelInput> pixels,
                 std::span<std::uint8_t> missing) const;

  // The two halves of read_rows: reading the stored values (through the
  // library, one call at a time) and decoding them into pixels (touching
  // nothing shared: on any thread, for any number of blocks at once).  The
  // chunks of a netCDF-4 granule are read as stored and decompressed by
  // decode, on the worker threads.
  RawRows read_raw(std::size_t first, std::size_t count) const;
  // The same into `raw`, reusing its buffers.
  void read_raw(std::size_t first, std::size_t count, RawRows& raw) const;
  void decode(const RawRows& raw, std::span<PixelInput> pixels,
              std::span<std::uint8_t> missing) const;

  // What the granule's global attributes say of its instrument, platform
  // and time, and its reflectances' attribute `wavelength` (um: the
  // centre, or the least, centre and greatest) of their bands.
  Acquisition acquisition() const;

  // The netCDF id of the open file, for copying its coordinate variables.
  int ncid() const { return ncid_; }
  // Variables to be copied to an output on the same dimensions: the 1-D
  // coordinate variable of each dimension that has one.
  const std::vector<std::string>& coordinate_variables() const { return coordinates_; }

  struct Input;  // one input variable, as found in the file

 private:
  void decode_range(std::span<const unsigned char* const> bytes, std::size_t first,
                    std::size_t last, std::span<PixelInput> pixels,
                    std::span<std::uint8_t> missing) const;
  std::string path_;
  int ncid_ = -1;
  std::vector<Dimension> dims_;
  std::size_t rows_ = 1;
  std::size_t row_pixels_ = 1;
  std::vector<std::string> coordinates_;
  std::vector<Input> inputs_;
  // The inputs read by their stored chunks (read_raw is one call at a
  // time: it keeps the chunks a block shares with the next one).
  std::unique_ptr<StoredChunks> chunks_;
};

}  // namespace aod::granule
