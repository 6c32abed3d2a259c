// Urban percentage grid: 0.1-degree nodes over the globe, both ends of the
// longitude range included.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "driver/text_records.h"
#include "tables/farray.h"

namespace aod {

inline constexpr int kUrbanLon = 3601;  // i: longitude -180 + 0.1 (i - 1)
inline constexpr int kUrbanLat = 1801;  // j: latitude -90 + 0.1 (j - 1)
inline constexpr long kUrbanRecordBytes = 4L * kUrbanLon * kUrbanLat;

// About 26 MB.  The values live in a private memory mapping: all zero
// (untouched pages cost nothing) until read_urban_table maps the file's
// record in their place, so a run pays only for the pages it looks up.
class UrbanGrid {
 public:
  UrbanGrid();
  UrbanGrid(const UrbanGrid&) = delete;
  UrbanGrid& operator=(const UrbanGrid&) = delete;

  // average_urban(i, j): percentage at node (i, j); writable (copy on
  // write, never back to the file).
  FArrayView<float, kUrbanLon, kUrbanLat> average_urban;

 private:
  friend void read_urban_table(const std::string& path, UrbanGrid& grid);
  friend void read_urban_record(const std::string& path, UrbanGrid& grid);
  friend std::unique_ptr<UrbanGrid> load_urban_grid(const std::string& path);
  // A grid without memory yet, so that a file's record can take its place
  // without a zero-filled mapping being made and dropped first.
  struct NoMemory {};
  explicit UrbanGrid(NoMemory) {}
  void ensure_memory();  // zero-filled memory, unless it has some
  void remap(text::MemoryMap memory, std::size_t offset);
  text::MemoryMap memory_;
};

// Reads the one length-framed little-endian record of `path` into `grid`.
// A missing or empty file leaves the grid as it is (all zero) and is not an
// error; a file of 1 to 3 bytes, a record length below the grid's size or a
// file too short for the grid throws text::InputError.  Surplus record
// bytes and the trailing length are ignored.  The file is never created.
void read_urban_table(const std::string& path, UrbanGrid& grid);

// The grid of `path`, read as read_urban_table reads it into a new grid,
// but with the file's record as its memory from the start when it can be.
std::unique_ptr<UrbanGrid> load_urban_grid(const std::string& path);

// Urban percentage at the nearest node to (lat, lon) in degrees; 0 outside
// -90..90 / -180..180 or for a position that is not a number.
float compute_urban_percent(float lat, float lon, const UrbanGrid& grid);

}  // namespace aod
