#include "tables/urban_grid.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "driver/text_records.h"

namespace aod {

namespace {

[[noreturn]] void urban_error(const std::string& path, const std::string& what) {
  throw text::InputError(path, 0, what);
}

// Reads up to `size` bytes; returns how many were read before the end.
std::size_t read_fully(int fd, const std::string& path, char* dst, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, dst + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      urban_error(path, std::string("cannot read: ") + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void* map_anonymous(std::size_t length) {
  void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

}  // namespace

UrbanGrid::UrbanGrid() {
  const auto bytes = static_cast<std::size_t>(kUrbanRecordBytes);
  remap(map_anonymous(bytes), bytes, 0);
}

UrbanGrid::~UrbanGrid() {
  if (base_ != nullptr) ::munmap(base_, length_);
}

void UrbanGrid::remap(void* base, std::size_t length, std::size_t offset) {
  if (base_ != nullptr) ::munmap(base_, length_);
  base_ = base;
  length_ = length;
  average_urban = FArrayView<float, kUrbanLon, kUrbanLat>(
      reinterpret_cast<float*>(static_cast<char*>(base) + offset));
}

void read_urban_table(const std::string& path, UrbanGrid& grid) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // no grid: every lookup gives 0
    urban_error(path, std::string("cannot open: ") + std::strerror(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) urban_error(path, std::string("cannot open: ") + std::strerror(errno));
  if (S_ISDIR(st.st_mode)) urban_error(path, "is a directory, not a file");

  std::array<unsigned char, 4> head{};
  const std::size_t got = read_fully(fd, path, reinterpret_cast<char*>(head.data()), 4);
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
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      grid.remap(p, mapped, 4);
      return;
    }
  }

  // Otherwise read it, and put the bytes in host order.
  auto* bytes = reinterpret_cast<char*>(grid.average_urban.data());
  if (read_fully(fd, path, bytes, want) < want) {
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
