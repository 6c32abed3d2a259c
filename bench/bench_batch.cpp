// Throughput of the batch retrieval: the time to load a data set (all its
// files), then the rate of the pass over the rows (parsing, retrieval and
// output formatting, in memory) on one thread and on many, and the
// parallel efficiency.
//
//   bench_batch DATA_DIR MODIS|VIIRS [ROWS [THREADS]]
//
// DATA_DIR holds a data set as written by make_demo_data.  The rows are
// generated: half of them dark surfaces (procedure 1), half brighter ones
// (procedure 2), at random geometry inside the window, over land-like
// latitudes, in every month.  THREADS defaults to the CPUs the process may run on.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "batch/summary.h"
#include "core/core.h"
#include "core/threads.h"
#include "interp/interp_primitives.h"
#include "pipeline/csv_sink.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "tools/splitmix64.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string make_rows(std::size_t n) {
  SplitMix64 rng(42);
  std::string body;
  char line[256];
  for (std::size_t i = 0; i < n; ++i) {
    const bool dark = i % 2 == 0;
    const float sza = dark ? rng.uniform(5.0f, 70.0f) : rng.uniform(40.0f, 70.0f);
    const float vza = dark ? rng.uniform(0.0f, 60.0f) : rng.uniform(30.0f, 60.0f);
    const float g = 0.5f * (1.0f / sqrtf(cosf(kDegToRad * sza)) + 1.0f / cosf(kDegToRad * vza));
    const float r212 =
        dark ? rng.uniform(0.02f, 0.24f) : 0.25f + rng.uniform(0.05f, 0.95f) * (0.25f * g - 0.25f);
    const float r644 = r212 * rng.uniform(0.4f, 0.7f) + rng.uniform(0.01f, 0.05f);
    const float r466 = r212 * rng.uniform(0.25f, 0.5f) + rng.uniform(0.04f, 0.12f);
    std::snprintf(line, sizeof line, "%.5f,%.5f,%.5f,%.2f,%.2f,%.2f,%.2f,%.3f,%.3f,%.3f,%d\n",
                  static_cast<double>(r466), static_cast<double>(r644), static_cast<double>(r212),
                  static_cast<double>(sza), static_cast<double>(rng.uniform(0.0f, 360.0f)),
                  static_cast<double>(vza), static_cast<double>(rng.uniform(0.0f, 360.0f)),
                  static_cast<double>(rng.uniform(-179.0f, 179.0f)),
                  static_cast<double>(rng.uniform(-55.0f, 70.0f)),
                  static_cast<double>(rng.uniform(0.0f, 3.0f)), 1 + static_cast<int>(i % 12));
    body += line;
  }
  return body;
}

struct Pass {
  double seconds = 0.0;
  pipeline::Counts counts;
};

Pass best_pass(const DataSet& data, const std::string& body, const pipeline::Layout& layout,
               unsigned threads, int repeats) {
  Pass best;
  best.seconds = 1e30;
  for (int r = 0; r < repeats; ++r) {
    std::size_t bytes = 0;
    const Clock::time_point t0 = Clock::now();
    const pipeline::Counts c = pipeline::process_rows(
        data, body, layout, threads, [&](std::string_view t) { bytes += t.size(); });
    const double s = seconds_since(t0);
    if (bytes == 0) std::exit(3);
    if (s < best.seconds) best = {s, c};
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_batch DATA_DIR MODIS|VIIRS [ROWS [THREADS]]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const Instrument instrument =
      std::string(argv[2]) == "VIIRS" ? Instrument::viirs : Instrument::modis;
  const std::size_t rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
  const unsigned hw = aod::worker_threads(0);
  const unsigned threads =
      argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : hw;

  // Loading: every file of the data set, read and parsed; best and median
  // of five.
  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    const Clock::time_point t0 = Clock::now();
    const DataSet d = load_data_set(dir, instrument);
    loads.push_back(seconds_since(t0));
  }
  std::sort(loads.begin(), loads.end());
  std::printf("load data set (%s, all files): best %.1f ms, median %.1f ms\n", argv[2],
              loads.front() * 1e3, loads[2] * 1e3);

  const DataSet data = load_data_set(dir, instrument);
  const pipeline::Layout layout = pipeline::parse_header(
      "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
      "longitude,latitude,height_km,month",
      "rows");
  const std::string body = make_rows(rows);

  const Pass one = best_pass(data, body, layout, 1, 5);
  const Pass many = best_pass(data, body, layout, threads, 5);
  std::printf("rows: %zu (%s)\n", rows, batch::summary_text(one.counts).c_str());
  const double rate1 = static_cast<double>(rows) / one.seconds;
  const double rate_n = static_cast<double>(rows) / many.seconds;
  std::printf("1 thread:   %.3f s  %.0f pixels/s\n", one.seconds, rate1);
  std::printf("%u threads: %.3f s  %.0f pixels/s\n", threads, many.seconds, rate_n);
  std::printf("speed-up %.2f on %u threads (usable CPUs: %u): parallel efficiency %.0f%%\n",
              rate_n / rate1, threads, hw, 100.0 * rate_n / rate1 / threads);
  if (one.counts.by_outcome != many.counts.by_outcome) {
    std::fprintf(stderr, "bench_batch: outcomes differ between thread counts\n");
    return 1;
  }
  return 0;
}
