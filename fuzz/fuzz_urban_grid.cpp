// The urban grid reader on arbitrary files, followed by lookups.  The
// input becomes an in-memory file read through its /proc/self/fd path.
//
// Input: bytes 0-3 a little-endian count of zero bytes appended after the
// rest (at most a little more than a full record), so that the reader
// meets records of every length, full ones included, without the fuzzer
// producing 26 MB; bytes 4-11 a latitude and a longitude (floats) to look
// up after a successful read; the rest the start of the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "driver/text/text_records.h"
#include "fuzz/fuzz_util.h"
#include "tables/urban_grid.h"

namespace {

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  static auto grid = std::make_unique<aod::UrbanGrid>();
  const std::size_t padding =
      le32(data) % static_cast<std::uint32_t>(aod::kUrbanRecordBytes + 4096);
  float lat = 0.0f;
  float lon = 0.0f;
  std::memcpy(&lat, data + 4, 4);
  std::memcpy(&lon, data + 8, 4);
  const std::uint8_t* body = data + 12;
  const std::size_t body_size = size - 12;

  const int fd = ::memfd_create("urban_global.dat", 0);
  if (fd < 0) return 0;
  if (::write(fd, body, body_size) != static_cast<ssize_t>(body_size) ||
      ::ftruncate(fd, static_cast<off_t>(body_size + padding)) != 0) {
    ::close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  bool read_ok = true;
  try {
    aod::read_urban_table(path, *grid);
  } catch (const aod::text::InputError&) {
    read_ok = false;
  }
  ::close(fd);
  if (!read_ok) return 0;
  const float u = aod::compute_urban_percent(lat, lon, *grid);
  const bool inside = lat >= -90.0f && lat <= 90.0f && lon >= -180.0f && lon <= 180.0f;
  if (!inside && u != 0.0f) aod::fuzz::property_failed();
  return 0;
}
