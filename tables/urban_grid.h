// Urban percentage grid: 0.1-degree nodes over the globe, both ends of the
// longitude range included.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "driver/text/text_records.h"
#include "tables/farray.h"

namespace aod {

inline constexpr int kUrbanLon = 3601;  // i: longitude -180 + 0.1 (i - 1)
inline constexpr int kUrbanLat = 1801;  // j: latitude -90 + 0.1 (j - 1)
inline constexpr long kUrbanRecordBytes = 4L * kUrbanLon * kUrbanLat;

// About 26 MB of values in memory of the grid's own: an anonymous mapping,
// all zero (untouched pages cost nothing).  A grid read from a file keeps
// the file open and reads a latitude row (the kUrbanLon nodes of one j)
// into that memory the first time one of its nodes is looked up, so that a
// run pays only for the rows it looks up.  The file is read, never mapped:
// one that another process cuts short while a run reads it gives an error
// naming it, not a fault that kills the run.
//
// Lookups may run on any number of threads at once; a row already read
// costs one atomic load.  Reading a file into the grid and setting nodes
// must not overlap any other use of the grid.
class UrbanGrid {
 public:
  UrbanGrid();  // all zero, without a file
  UrbanGrid(const UrbanGrid&) = delete;
  UrbanGrid& operator=(const UrbanGrid&) = delete;

  // The percentage at node (i, j), 1 <= i <= kUrbanLon, 1 <= j <= kUrbanLat.
  // Reads row j from the file on its first use; throws text::InputError
  // naming the file if the file no longer holds the row or cannot be read.
  float average_urban(long i, long j) const {
    if (!loaded_[static_cast<std::size_t>(j - 1)].load(std::memory_order_acquire)) load_row(j);
    return values_(i, j);
  }
  // Sets node (i, j) in memory, row j read first; the file is never written.
  void set_average_urban(long i, long j, float value);

 private:
  friend void read_urban_table(const std::string& path, UrbanGrid& grid);
  void load_row(long j) const;  // reads row j from the file, unless another thread has

  text::MemoryMap memory_;
  FArrayView<float, kUrbanLon, kUrbanLat> values_;
  std::string path_;         // the file the rows not yet read come from
  text::FileDescriptor fd_;  // empty when every row is in memory
  // Row j is in memory once loaded_[j - 1] is set (release, after the
  // read); the rows are read under one of a few locks, by row.
  mutable std::array<std::atomic<bool>, kUrbanLat> loaded_{};
  mutable std::array<std::mutex, 16> row_locks_;
};

// Reads the one length-framed little-endian record of `path` into `grid`.
// A missing or empty file leaves the grid as it is (all zero) and is not an
// error; a file of 1 to 3 bytes, a record length below the grid's size or a
// file too short for the grid throws text::InputError.  Surplus record
// bytes and the trailing length are ignored.  The file is never created.
// A regular file is kept open and its rows are read on first use (see
// UrbanGrid); any other (a pipe, a device) is read whole here.
void read_urban_table(const std::string& path, UrbanGrid& grid);

// A new grid with the record of `path`, read as read_urban_table reads it.
std::unique_ptr<UrbanGrid> load_urban_grid(const std::string& path);

// Urban percentage at the nearest node to (lat, lon) in degrees; 0 outside
// -90..90 / -180..180 or for a position that is not a number.  Throws as
// UrbanGrid::average_urban does.
float compute_urban_percent(float lat, float lon, const UrbanGrid& grid);

}  // namespace aod
