// Per-pixel cost of the retrieval once the tables are loaded, for a
// procedure 1 (dark surface) and a procedure 2 (brighter surface) pixel.
// Each benchmark retrieves the same pixel over and over, so its branches
// are always predicted and its table cells always cached: a quick check
// of one path, faster than any real mix.  bench_mix measures a
// representative mix over the whole input domain.
//
//   AOD_DATA_DIR=demo/MODIS build/bench/bench_pixel
//
// AOD_DATA_DIR names a data directory as written by make_demo_data
// (default demo/MODIS); its instrument is taken from AOD_INSTRUMENT
// (MODIS, the default, or VIIRS).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "core/core.h"
#include "driver/pixel_inversion.h"
#include "driver/run/run_driver.h"
#include "interp/interp_primitives.h"

namespace {

using namespace aod;

const DataSet& data() {
  static const DataSet d = [] {
    const char* dir = std::getenv("AOD_DATA_DIR");
    const char* inst = std::getenv("AOD_INSTRUMENT");
    const Instrument instrument = (inst != nullptr && std::strcmp(inst, "VIIRS") == 0)
                                      ? Instrument::viirs
                                      : Instrument::modis;
    try {
      return load_data_set(dir != nullptr ? dir : "demo/MODIS", instrument);
    } catch (const std::exception& e) {
      std::cerr << "bench_pixel: " << e.what() << "\n";
      std::exit(1);
    }
  }();
  return d;
}

PixelInput make_pixel(float r466, float r644, float r212, float sza, float vza) {
  PixelInput px;
  px.refw466 = r466;
  px.refw644 = r644;
  px.refw212 = r212;
  px.solar_zenith = sza;
  px.solar_azimuth = 40.0f;
  px.view_zenith = vza;
  px.view_azimuth = 130.0f;
  px.longitude = 10.3f;
  px.latitude = 15.2f;
  px.height_km = 0.4f;
  px.month = 7;
  return px;
}

void run_pixel(benchmark::State& state, const PixelInput& px) {
  const DataSet& d = data();
  for (auto _ : state) {
    PixelRetrieval r = retrieve_pixel(d, px);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Procedure1(benchmark::State& state) {
  run_pixel(state, make_pixel(0.10f, 0.08f, 0.12f, 35.0f, 20.0f));
}
void BM_Procedure2(benchmark::State& state) {
  run_pixel(state, make_pixel(0.20f, 0.22f, 0.30f, 50.0f, 40.0f));
}

BENCHMARK(BM_Procedure1);
BENCHMARK(BM_Procedure2);

}  // namespace

BENCHMARK_MAIN();
