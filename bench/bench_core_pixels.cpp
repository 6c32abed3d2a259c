// Pixels per second of the retrieval core alone (retrieve_pixel in a loop over
// records already in memory), the reference of the Python binding's
// benchmark (bench_python.py), which writes the pixels it times to FILE.
//
//   bench_core_pixels DATA_DIR MODIS|VIIRS FILE THREADS [REPEATS]
//
// FILE: the pixel count n (uint64), then eleven columns of n values each in
// the order of aod::PixelInput: ten of float32, the month as int32; native
// byte order.  THREADS 0 means every CPU the process may run on.  Prints
// the best time of REPEATS (default 3) passes and its rate.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/retrieve_all.h"
#include "core/core.h"

namespace {

using Clock = std::chrono::steady_clock;

std::vector<aod::PixelInput> read_pixels(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::uint64_t n = 0;
  in.read(reinterpret_cast<char*>(&n), sizeof n);
  std::vector<aod::PixelInput> pixels(n);
  std::vector<float> column(n);
  for (float aod::PixelInput::*field :
       {&aod::PixelInput::refw466, &aod::PixelInput::refw644, &aod::PixelInput::refw212,
        &aod::PixelInput::solar_zenith, &aod::PixelInput::solar_azimuth,
        &aod::PixelInput::view_zenith, &aod::PixelInput::view_azimuth, &aod::PixelInput::longitude,
        &aod::PixelInput::latitude, &aod::PixelInput::height_km}) {
    in.read(reinterpret_cast<char*>(column.data()), static_cast<std::streamsize>(n * 4));
    for (std::size_t i = 0; i < n; ++i) pixels[i].*field = column[i];
  }
  std::vector<std::int32_t> months(n);
  in.read(reinterpret_cast<char*>(months.data()), static_cast<std::streamsize>(n * 4));
  for (std::size_t i = 0; i < n; ++i) pixels[i].month = months[i];
  if (!in) {
    std::fprintf(stderr, "bench_core_pixels: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  return pixels;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bench_core_pixels DATA_DIR MODIS|VIIRS FILE THREADS [REPEATS]\n");
    return 2;
  }
  const aod::Instrument instrument =
      std::string(argv[2]) == "VIIRS" ? aod::Instrument::viirs : aod::Instrument::modis;
  const aod::DataSet data = aod::load_data_set(argv[1], instrument);
  const std::vector<aod::PixelInput> pixels = read_pixels(argv[3]);
  const auto threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const int repeats = argc > 5 ? std::atoi(argv[5]) : 3;

  std::vector<aod::PixelRetrieval> out(pixels.size());
  double best = 1e30;
  std::size_t ok = 0;
  for (int r = 0; r < repeats; ++r) {
    const Clock::time_point t0 = Clock::now();
    bench::retrieve_all(data, pixels, out, threads);
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  for (const aod::PixelRetrieval& p : out) ok += p.outcome == aod::Outcome::ok ? 1 : 0;
  std::printf("pixels %zu inverted %zu seconds %.4f pixels_per_second %.0f\n", pixels.size(), ok,
              best, static_cast<double>(pixels.size()) / best);
  return 0;
}
