// Per-pixel cost of the retrieval once the tables are loaded, for a
// procedure 1 (dark surface) and a procedure 2 (brighter surface) pixel.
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

#include "driver/data_set.h"
#include "driver/pixel_inversion.h"
#include "driver/run_driver.h"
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

Pixel make_pixel(float r466, float r644, float r212, float sza, float vza) {
  Pixel px;
  px.refw466_l = r466;
  px.refw644_l = r644;
  px.refw212_l = r212;
  px.mthet0 = sza;
  px.mphi0 = 40.0f;
  px.mthet = vza;
  px.mphi = 130.0f;
  px.lon_center = 10.3f;
  px.lat_center = 15.2f;
  px.mhght = 0.4f;
  px.imonth = 7;
  px.mdphi = relative_azimuth(px.mphi0, px.mphi);
  px.scat_angle_land = compute_scattangle_land(px.mthet0, px.mthet, px.mdphi);
  return px;
}

void run_pixel(benchmark::State& state, const Pixel& px) {
  const DataSet& d = data();
  const AerosolMap& season =
      d.map->seasons[static_cast<std::size_t>(season_of_month(px.imonth) - 1)];
  const float urban = urban_percent(d, px.lat_center, px.lon_center);
  const int iproce = processing_path(px.refw212_l, px.mthet0, px.mthet);
  for (auto _ : state) {
    Results res;
    const PixelStatus s =
        process_land_inver(iproce, px, *d.tables, season, urban, d.instrument, res, nullptr);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(res);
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
