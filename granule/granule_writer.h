// Writing a granule's results: a NetCDF-4 file following the CF
// conventions (CF-1.10), with the input's dimensions and coordinate
// variables, the coordinates of the coordinate table (schema/coordinates.h:
// the band centres in um on a `band` dimension, latitude and longitude as
// auxiliary coordinates, and each row's scan time where the input gives
// one), one variable per entry of the output variable
// table (schema/output_variables.h), and the global attributes of their
// table (schema/global_attributes.h), which say what made the file from
// which files.  Variables are chunked by blocks of rows and deflated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core.h"
#include "core/uncertainty.h"
#include "granule/granule_reader.h"
#include "granule/provenance.h"
#include "schema/global_attributes.h"
#include "tables/lut.h"

namespace aod::granule {

// What the global attributes say (schema/global_attributes.h).
using aod::OutputMetadata;

// The values of a block of rows, ready to write: for each output variable
// (in table order, then the uncertainty's where the file has them) the
// pixels in storage order, band after band for the per-band variables; and
// the pixels' latitudes and longitudes.
struct OutputBlock {
  std::size_t first_row = 0;
  std::size_t rows = 0;
  std::vector<std::vector<float>> values;
  std::vector<float> latitude;
  std::vector<float> longitude;
  // The chunks as stored, once encoded by GranuleWriter::encode.
  std::vector<std::vector<unsigned char>> chunks;
};

// Fills `block` (rows and first_row already set) from the inputs,
// retrievals of its pixels and, for a file with the uncertainty's
// variables, their uncertainties (one per pixel; null: none in the file).
// Touches nothing shared: safe on any thread.
void fill_output_block(std::span<const PixelInput> pixels, std::span<const PixelRetrieval> results,
                       OutputBlock& block, const AodUncertainty* uncertainty = nullptr);

class GranuleWriter {
 public:
  // Creates `path` (replacing any file of that name) with the dimensions
  // and coordinate variables of `input`.  Throws GranuleError.
  GranuleWriter(const std::string& path, const GranuleReader& input, const OutputMetadata& meta);
  // The same with the dimensions alone (a swath read from other files, such
  // as a sensor's L1B granule).
  GranuleWriter(const std::string& path, const std::vector<Dimension>& dimensions,
                const OutputMetadata& meta);
  // The same for pixels that come from no granule (a CSV input), of a
  // number not known in advance: one dimension `pixel`, and a text
  // variable on it for each of `text_variables` (the id, the columns
  // passed through, the reason), a char array NAME(pixel, NAME_length).
  // Blocks are encoded and written in order, each a whole chunk but the
  // last; the file is made by close(), when the pixels are counted.
  GranuleWriter(const std::string& path, const std::vector<std::string>& text_variables,
                const OutputMetadata& meta);
  ~GranuleWriter();
  GranuleWriter(const GranuleWriter&) = delete;
  GranuleWriter& operator=(const GranuleWriter&) = delete;

  struct ChunkEncoder;  // one worker thread's compressor
  struct ChunkEncoders;

  // Rows per chunk of every variable; blocks of this many rows (the last
  // may be shorter) write whole chunks.
  std::size_t chunk_rows() const { return chunk_rows_; }
  // Whether the file has the uncertainty's variables (OutputMetadata).
  bool has_uncertainty() const { return uncertainty_; }

  // Compresses the block's chunks, as the file's filters would (when the
  // file is written by chunks); safe on any thread, for any number of
  // blocks at once.
  void encode(OutputBlock& block) const;
  // Writes an encoded block.  One call at a time.
  void write(const OutputBlock& block);
  // Whether the data files' digests may be given after the pixels
  // (put_data_file_digests): for an output written by chunks, whose
  // attributes are rewritten in place, and a streamed one before close.
  bool takes_digests_later() const { return file_ >= 0 || (streamed_ && ncid_ < 0); }
  // The data files' digests, in place of the placeholders the metadata gave
  // (granule/provenance.h: undigested_files).  Throws GranuleError when a
  // file's size is not the one the metadata gave (it changed meanwhile).
  void put_data_file_digests(const std::vector<FileDigest>& files);
  // The input files' digests, in place of the placeholders the metadata
  // gave: for a streamed output, before close.  Throws GranuleError as
  // put_data_file_digests does.
  void put_input_file_digests(const std::vector<FileDigest>& files);
  // Writes text variable k (in the order given) for the pixels from
  // `first` on, which follow those written before.
  void write_text(std::size_t k, std::size_t first, const std::vector<std::string_view>& values);
  // Flushes and closes the file.  Throws GranuleError.
  void close();

 private:
  std::string path_;
  std::string shown_;  // the name messages give the output
  int ncid_ = -1;
  std::size_t rows_ = 1;
  std::size_t row_pixels_ = 1;
  std::size_t rank_ = 0;              // of the pixel dimensions
  std::vector<std::size_t> lengths_;  // of the pixel dimensions
  std::size_t chunk_rows_ = 1;
  std::vector<int> varids_;  // by output variable
  std::vector<int> text_ids_;  // by text variable
  bool streamed_ = false;
  bool uncertainty_ = false;
  int lat_id_ = -1;
  int lon_id_ = -1;
  // Written by chunks: the HDF5 file and datasets (latitude, longitude,
  // then the output variables); -1 and empty otherwise.
  std::int64_t file_ = -1;
  std::vector<std::int64_t> datasets_;
  std::unique_ptr<ChunkEncoders> encoders_;
  std::vector<FileDigest> data_files_;  // as the metadata gave them
  // A text variable of a streamed output, held until the end: the texts
  // one after the other, where each ends, and the longest's length.
  struct TextVariable {
    std::string name;
    std::string text;
    std::vector<std::size_t> ends;
    std::size_t longest = 0;
  };
  // A chunk in the scratch file of a streamed output.
  struct Spooled {
    std::size_t offset;
    std::size_t size;
  };
  std::unique_ptr<OutputMetadata> deferred_meta_;  // a streamed output's, until close
  std::vector<TextVariable> texts_;
  int spool_ = -1;                // the scratch file's descriptor
  std::vector<Spooled> spooled_;  // in writing order, chunk row after chunk row
  std::size_t spooled_bytes_ = 0;
  void release();
  GranuleWriter(const std::string& path, const std::vector<Dimension>& dimensions,
                const GranuleReader* source, const OutputMetadata& meta,
                const std::vector<std::string>* text_variables);
  void define_file(const std::vector<Dimension>& dimensions, const GranuleReader* source,
                   const OutputMetadata& meta, const std::vector<TextVariable>* text_variables);
  void write_chunks(const OutputBlock& block);
  void write_through_library(const OutputBlock& block);
  void write_texts();
  void finish_streamed();
};

}  // namespace aod::granule
