// The bytes of a netCDF classic granule (CDF-1, 64-bit offset CDF-2, or
// CDF-5), mutated, through the granule reader as the batch program opens
// and reads it: the library parses the header, and most of the file is
// our reader's business (the extent of each variable against the file,
// types, packing, ranges, units, the decoding of every pixel).
//
// The first three bytes are made "CDF" and the version byte one of 1, 2
// and 5, so that every input is a classic file (HDF5's own parser is not
// what this target is about).  The seed corpus holds small classic
// granules of each version.
//
// Whatever the bytes, the reader refuses the file with a GranuleError, or
// reads and decodes every row; each pixel it marks missing has month 0.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_util.h"
#include "granule/granule_reader.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  const fs::path dir = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  return dir / ("fuzz_granule_bytes_" + std::to_string(::getpid()) + ".nc");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  static const fs::path path = scratch();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bytes[0] = 'C';
  bytes[1] = 'D';
  bytes[2] = 'F';
  constexpr char kVersions[] = {1, 2, 5};
  bytes[3] = kVersions[static_cast<unsigned char>(bytes[3]) % 3];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  try {
    const aod::granule::GranuleReader reader(path.string());
    // Small granules only: a large one the reader accepted is in the file.
    if (reader.pixels() > (std::size_t{1} << 16)) return 0;
    std::vector<aod::PixelInput> pixels(reader.row_pixels());
    std::vector<std::uint8_t> missing(reader.row_pixels());
    for (std::size_t row = 0; row < reader.rows(); ++row) {
      reader.read_rows(row, 1, pixels, missing);
      for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (missing[i] > 1 || (missing[i] == 1 && pixels[i].month != 0)) {
          aod::fuzz::property_failed();
        }
        if (pixels[i].month < 0 || pixels[i].month > 12) aod::fuzz::property_failed();
      }
    }
  } catch (const aod::granule::GranuleError&) {
    // Refused with a message: what a damaged file gets.
  }
  return 0;
}

// A hostile header makes the netCDF library ask malloc for absurd sizes; it
// handles the null pointer (NC_ENOMEM), which the sanitizer would otherwise
// report as its own error.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
