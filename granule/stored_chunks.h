// A netCDF-4 granule's input variables read by their stored chunks: the
// bytes of each chunk are read from the file as the HDF5 library stored
// them (its chunk index consulted under the library lock, one call at a
// time), and inflated, unshuffled and put in the byte order of this machine
// on any thread, for any number of blocks at once.  That is the mirror of
// the writer, which compresses its chunks on the worker threads.
//
// Only what is understood goes this way: a chunked variable whose filters
// are deflate and shuffle (either, both in that order, or none) and whose
// values are IEEE reals or plain integers of either byte order.  A variable
// stored any other way, and a block that meets a chunk never written (its
// values are the fill value, which the library supplies) or one stored
// with a filter skipped, are read through the library as before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/text/text_records.h"

namespace aod::granule {

// One chunk of one variable, as read from the file; its values once
// decoded.  Shared by the blocks of rows it overlaps.
struct StoredChunk {
  std::vector<std::uint64_t> offset;  // of its first value, in each dimension
  std::vector<unsigned char> stored;  // the bytes in the file
  std::once_flag decoded;
  std::vector<unsigned char> values;  // the whole chunk, row-major, native byte order
};

class StoredChunks {
 public:
  // A variable of the file to read by chunks: its name, the size of one
  // value in bytes and its dimensions' lengths (outermost first).
  struct Variable {
    std::string name;
    std::size_t value_size = 0;
    std::vector<std::size_t> lengths;
  };
  // Opens `path` (a netCDF-4 file) through HDF5 and looks at how each of
  // `variables` is stored.  None is read by chunks when the file cannot be
  // opened this way.  Call under the library lock.
  StoredChunks(const std::string& path, const std::vector<Variable>& variables);
  ~StoredChunks();
  StoredChunks(const StoredChunks&) = delete;
  StoredChunks& operator=(const StoredChunks&) = delete;

  // Whether variable k is read by chunks.
  bool direct(std::size_t k) const { return k < vars_.size() && vars_[k].dataset >= 0; }

  // The chunks of variable k that hold rows [first, first + count) of its
  // leading dimension, read from the file into `chunks` (those of the
  // previous call that are still wanted are kept, not read again).  False
  // when one of them is not stored as such (never written, a filter
  // skipped, not all in the file): the block is then read through the
  // library.  One call at a time, under the library lock.
  bool fetch(std::size_t k, std::size_t first, std::size_t count,
             std::vector<std::shared_ptr<StoredChunk>>& chunks);

  // Decodes (once for all the blocks that share it) chunk `chunk` of
  // variable k and copies its part of rows [first, first + count) into
  // `dst`, which holds those rows in storage order.  Any thread.  Throws
  // GranuleError naming the file and variable when the chunk is damaged.
  void copy_rows(std::size_t k, std::size_t first, std::size_t count, StoredChunk& chunk,
                 unsigned char* dst) const;

 private:
  struct Stored {
    std::string name;
    std::int64_t dataset = -1;  // HDF5 dataset; -1: read through the library
    std::size_t value_size = 0;
    std::vector<std::uint64_t> lengths;
    std::vector<std::uint64_t> chunk;  // chunk shape
    bool shuffled = false;
    bool deflated = false;
    bool big_endian = false;
    std::vector<std::shared_ptr<StoredChunk>> last;  // the previous fetch's chunks
  };
  void decode(const Stored& v, StoredChunk& chunk) const;
  std::string path_;
  std::int64_t file_ = -1;
  std::uint64_t file_size_ = 0;
  text::FileDescriptor fd_;
  std::vector<Stored> vars_;
};

}  // namespace aod::granule
