#include "tables/urban_grid.h"

#include <sys/stat.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/text_records.h"

namespace aod {

namespace {

[[noreturn]] void urban_error(const std::string& path, const std::string& what) {
  throw text::InputError(path, 0, what);
}

}  // namespace

UrbanGrid::UrbanGrid() { ensure_memory(); }

void UrbanGrid::ensure_memory() {
  if (!memory_) remap(text::MemoryMap::anonymous(static_cast<std::size_t>(kUrbanRecordBytes)), 0);
}

void UrbanGrid::remap(text::MemoryMap memory, std::size_t offset) {
  memory_ = std::move(memory);
  average_urban =
      FArrayView<float, kUrbanLon, kUrbanLat>(reinterpret_cast<float*>(memory_.data() + offset));
}

// Maps or reads the record of `path` into `grid`; a grid without memory
// keeps none when there is no record.
void read_urban_record(const std::string& path, UrbanGrid& grid);

void read_urban_table(const std::string& path, UrbanGrid& grid) {
  read_urban_record(path, grid);
  grid.ensure_memory();
}

std::unique_ptr<UrbanGrid> load_urban_grid(const std::string& path) {
  std::unique_ptr<UrbanGrid> grid(new UrbanGrid(UrbanGrid::NoMemory{}));
  read_urban_table(path, *grid);
  return grid;
}

void read_urban_record(const std::string& path, UrbanGrid& grid) {
  const text::FileDescriptor fd = text::open_for_reading(path, /*missing_ok=*/true);
  if (!fd) return;  // no grid: every lookup gives 0
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    urban_error(path, std::string("cannot open: ") + std::strerror(errno));
  }

  std::array<unsigned char, 4> head{};
  const std::size_t got = text::read_up_to(fd, path, reinterpret_cast<char*>(head.data()), 4);
  if (got == 0) return;  // empty file: same as no grid
  if (got < 4) urban_error(path, "too short to hold a record length");
  const auto length = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
      static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24);
  if (length < kUrbanRecordBytes) {
    urban_error(path, "record length " + std::to_string(length) + " is shorter than the " +
                          std::to_string(kUrbanRecordBytes) + " bytes of the grid");
  }
  const auto want = static_cast<std::size_t>(kUrbanRecordBytes);
  const std::size_t mapped = 4 + want;

  // A little-endian host can use the record as it lies in the file.
  if (std::endian::native == std::endian::little && S_ISREG(st.st_mode)) {
    if (static_cast<std::size_t>(st.st_size) < mapped) {
      urban_error(path, "ends before the end of the grid");
    }
    text::MemoryMap m = text::MemoryMap::of_file(fd, mapped);
    if (m) {
      grid.remap(std::move(m), 4);
      return;
    }
  }

  // Otherwise read it, and put the bytes in host order.
  grid.ensure_memory();
  auto* bytes = reinterpret_cast<char*>(grid.average_urban.data());
  if (text::read_up_to(fd, path, bytes, want) < want) {
    urban_error(path, "ends before the end of the grid");
  }
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k < grid.average_urban.size(); ++k) {
      std::uint32_t u = 0;
      std::memcpy(&u, bytes + 4 * k, 4);
      u = __builtin_bswap32(u);
      std::memcpy(bytes + 4 * k, &u, 4);
    }
  }
}

float compute_urban_percent(float lat, float lon, const UrbanGrid& grid) {
  float urban_per = 0.0f;
  if (lat >= -90.0f && lat <= 90.0f && lon >= -180.0f && lon <= 180.0f) {
    // Divided by the single-precision 0.1, not multiplied by 10: the two
    // round to different nodes near half-way points.
    const long i = lroundf((lon + 180.0f) / 0.1f) + 1;
    const long j = lroundf((lat + 90.0f) / 0.1f) + 1;
    urban_per = grid.average_urban(i, j);
  }
  return urban_per;
}

}  // namespace aod
