/*
 * Serves an urban percentage for any position from a grid held in memory and filled from a binary
 * file on demand. Opening a regular file only checks its length word and size and marks every row
 * unread; the first lookup in a row then reads that row under a lock. Other inputs are read whole
 * at once. A position is turned into 1-based node indices, and the per-row flags decide whether
 * the lookup must go to the file first.
 */
#include "tables/urban_grid.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "driver/text/text_records.h"

namespace aod {

namespace {

[[noreturn]] void urban_error(const std::string& path, const std::string& what) {
  throw text::InputError(path, 0, what);
}

constexpr std::size_t kRowBytes = 4 * static_cast<std::size_t>(kUrbanLon);

// The `count` little-endian floats at `bytes` in host order.
void to_host_order(char* bytes, std::size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (std::size_t k = 0; k < count; ++k) {
      std::uint32_t u = 0;
      std::memcpy(&u, bytes + 4 * k, 4);
      u = __builtin_bswap32(u);
      std::memcpy(bytes + 4 * k, &u, 4);
    }
  } else {
    (void)bytes;
    (void)count;
  }
}

}  // namespace

UrbanGrid::UrbanGrid()
    : memory_(text::MemoryMap::anonymous(static_cast<std::size_t>(kUrbanRecordBytes))),
      values_(reinterpret_cast<float*>(memory_.data())) {
  // With every row marked as read, lookups in a grid without a file find the zeros of the mapping
  // and never reach load_row.
  for (std::atomic<bool>& row : loaded_) row.store(true, std::memory_order_relaxed);
}

// Were the row still unread, a later first lookup would read the file's row over the value set
// here.
void UrbanGrid::set_average_urban(long i, long j, float value) {
  (void)average_urban(i, j);  // the rest of the row stays the file's
  values_(i, j) = value;
}

void UrbanGrid::load_row(long j) const {
  std::atomic<bool>& loaded = loaded_[static_cast<std::size_t>(j - 1)];
  // Rows 16 apart share a lock, such as 3 and 19, so one may wait for the other.
  const std::lock_guard<std::mutex> lock(
      row_locks_[static_cast<std::size_t>(j) % row_locks_.size()]);
  // Relaxed is enough here, since the lock already orders this load after the store of the thread
  // that read the row.
  if (loaded.load(std::memory_order_relaxed)) return;  // read meanwhile
  char* row = reinterpret_cast<char*>(&values_(1, j));
  // Skips the 4-byte length word and the rows before j: row 2 starts at 4 + 14404 = 14408.
  const std::size_t offset = 4 + kRowBytes * static_cast<std::size_t>(j - 1);
  // A throw here leaves the flag unset, so the next lookup of the row tries again.
  if (text::read_up_to_at(fd_, path_, row, kRowBytes, offset) < kRowBytes) {
    urban_error(path_, "ends before latitude row " + std::to_string(j) +
                           " of the grid: the file was cut short after it was opened");
  }
  to_host_order(row, kUrbanLon);
  loaded.store(true, std::memory_order_release);
}

void read_urban_table(const std::string& path, UrbanGrid& grid) {
  text::FileDescriptor fd = text::open_for_reading(path, /*missing_ok=*/true);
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
  // A length word with its top bit set is negative as a signed value and is refused here too.
  if (length < kUrbanRecordBytes) {
    urban_error(path, "record length " + std::to_string(length) + " is shorter than the " +
                          std::to_string(kUrbanRecordBytes) + " bytes of the grid");
  }
  const auto want = static_cast<std::size_t>(kUrbanRecordBytes);

  // A regular file stays open, its rows read when first looked up.
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::size_t>(st.st_size) < 4 + want) {
      urban_error(path, "ends before the end of the grid");
    }
    grid.path_ = path;
    grid.fd_ = std::move(fd);
    // Cleared only after every check has passed, so a throw above leaves the grid as it was.
    for (std::atomic<bool>& row : grid.loaded_) row.store(false, std::memory_order_relaxed);
    return;
  }

  // Anything else is read through now.
  char* bytes = grid.memory_.data();
  if (text::read_up_to(fd, path, bytes, want) < want) {
    urban_error(path, "ends before the end of the grid");
  }
  to_host_order(bytes, grid.values_.size());
  grid.fd_ = text::FileDescriptor();
  for (std::atomic<bool>& row : grid.loaded_) row.store(true, std::memory_order_relaxed);
}

std::unique_ptr<UrbanGrid> load_urban_grid(const std::string& path) {
  auto grid = std::make_unique<UrbanGrid>();
  read_urban_table(path, *grid);
  return grid;
}

float compute_urban_percent(float lat, float lon, const UrbanGrid& grid) {
  float urban_per = 0.0f;
  // Not-a-number fails these comparisons. The limits keep the indices in the grid: longitude 180
  // gives 3600 + 1 = 3601, the last node.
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
