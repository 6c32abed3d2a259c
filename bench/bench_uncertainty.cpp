// Cost of the optical-depth uncertainty: the retrieval of each pixel alone
// against the retrieval and its uncertainty, per procedure, and the batch
// pass over CSV rows without and with --uncertainty, side by side in one
// run (the best of five interleaved repetitions each).
//
//   bench_uncertainty DATA_DIR MODIS|VIIRS [ROWS [THREADS]]
//   bench_uncertainty DATA_DIR MODIS|VIIRS ROWS 1 plain|with
//
// The second form makes one pass of the core over the rows, without or with
// the uncertainty, and nothing else: run it under callgrind for instruction
// counts (the difference of ROWS and of 0 rows is the pass's).
//
// The rows are generated as bench_batch generates them: half dark surfaces
// (procedure 1), half brighter ones (procedure 2).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "core/threads.h"
#include "core/uncertainty.h"
#include "interp/interp_primitives.h"
#include "pipeline/csv_sink.h"
#include "pipeline/csv_source.h"
#include "pipeline/input.h"
#include "pipeline/pipeline.h"
#include "pipeline/rows.h"
#include "pipeline/uncertainty_columns.h"
#include "tools/splitmix64.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::vector<PixelInput> make_pixels(std::size_t n) {
  SplitMix64 rng(42);
  std::vector<PixelInput> px(n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool dark = i % 2 == 0;
    const float sza = dark ? rng.uniform(5.0f, 70.0f) : rng.uniform(40.0f, 70.0f);
    const float vza = dark ? rng.uniform(0.0f, 60.0f) : rng.uniform(30.0f, 60.0f);
    const float g = 0.5f * (1.0f / sqrtf(cosf(kDegToRad * sza)) + 1.0f / cosf(kDegToRad * vza));
    const float r212 =
        dark ? rng.uniform(0.02f, 0.24f) : 0.25f + rng.uniform(0.05f, 0.95f) * (0.25f * g - 0.25f);
    PixelInput& p = px[i];
    p.refw644 = r212 * rng.uniform(0.4f, 0.7f) + rng.uniform(0.01f, 0.05f);
    p.refw466 = r212 * rng.uniform(0.25f, 0.5f) + rng.uniform(0.04f, 0.12f);
    p.refw212 = r212;
    p.solar_zenith = sza;
    p.solar_azimuth = rng.uniform(0.0f, 360.0f);
    p.view_zenith = vza;
    p.view_azimuth = rng.uniform(0.0f, 360.0f);
    p.longitude = rng.uniform(-179.0f, 179.0f);
    p.latitude = rng.uniform(-55.0f, 70.0f);
    p.height_km = rng.uniform(0.0f, 3.0f);
    p.month = 1 + static_cast<int>(i % 12);
  }
  return px;
}

std::string rows_of(const std::vector<PixelInput>& px) {
  std::string body;
  char line[256];
  for (const PixelInput& p : px) {
    std::snprintf(line, sizeof line, "%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d\n",
                  static_cast<double>(p.refw466), static_cast<double>(p.refw644),
                  static_cast<double>(p.refw212), static_cast<double>(p.solar_zenith),
                  static_cast<double>(p.solar_azimuth), static_cast<double>(p.view_zenith),
                  static_cast<double>(p.view_azimuth), static_cast<double>(p.longitude),
                  static_cast<double>(p.latitude), static_cast<double>(p.height_km), p.month);
    body += line;
  }
  return body;
}

// Seconds of one pass over `px` (those of procedure `iproce`), with or
// without the uncertainty.
double core_pass(const DataSet& data, const std::vector<PixelInput>& px, bool uncertainty,
                 double& sink) {
  const Clock::time_point t0 = Clock::now();
  for (const PixelInput& p : px) {
    const PixelRetrieval r = retrieve_pixel(data, p);
    sink += static_cast<double>(r.results.aod(2));
    if (uncertainty) {
      const AodUncertainty u =
          aod553_uncertainty(data, p, r, input_uncertainty(data.instrument(), p, {}));
      sink += static_cast<double>(u.aod553_uncertainty);
    }
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_uncertainty DATA_DIR MODIS|VIIRS [ROWS [THREADS]]\n");
    return 2;
  }
  const Instrument instrument =
      std::string(argv[2]) == "VIIRS" ? Instrument::viirs : Instrument::modis;
  const std::size_t rows = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 100000;
  const unsigned hw = aod::worker_threads(0);
  const unsigned threads =
      argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : hw;
  const DataSet data = load_data_set(argv[1], instrument);
  const std::vector<PixelInput> all = make_pixels(rows);
  if (argc > 5) {
    double s = 0.0;
    core_pass(data, all, std::string(argv[5]) == "with", s);
    return s == 0.0 && rows > 0 ? 4 : 0;
  }

  // The core, one thread, per procedure (pixels retrieved ok only).
  double sink = 0.0;
  for (const int iproce : {1, 2}) {
    std::vector<PixelInput> px;
    for (const PixelInput& p : all) {
      const PixelRetrieval r = retrieve_pixel(data, p);
      if (r.outcome == Outcome::ok && r.iproce == iproce) px.push_back(p);
    }
    double plain = 1e30;
    double with = 1e30;
    for (int k = 0; k < 5; ++k) {
      plain = std::min(plain, core_pass(data, px, false, sink));
      with = std::min(with, core_pass(data, px, true, sink));
    }
    std::printf(
        "core, procedure %d, %zu pixels: %.0f ns/pixel, with uncertainty %.0f ns/pixel: "
        "ratio %.2f\n",
        iproce, px.size(), plain / static_cast<double>(px.size()) * 1e9,
        with / static_cast<double>(px.size()) * 1e9, with / plain);
  }

  // The batch pass over CSV rows.
  const std::string body = rows_of(all);
  const pipeline::Layout plain_layout = pipeline::parse_header(
      "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
      "longitude,latitude,height_km,month",
      "rows");
  pipeline::Layout asked = plain_layout;
  pipeline::ask_uncertainty(asked, {});
  for (const unsigned t : {1U, threads}) {
    double plain = 1e30;
    double with = 1e30;
    for (int k = 0; k < 5; ++k) {
      for (const bool u : {false, true}) {
        std::size_t bytes = 0;
        const Clock::time_point t0 = Clock::now();
        // The batch program's CSV run: the sink writes the uncertainty's
        // columns and the pipeline computes them when asked.
        pipeline::StringSource bytes_in(body);
        pipeline::CsvSource source(bytes_in, u ? asked : plain_layout);
        pipeline::CsvSink rows_out(
            source, [&](std::string_view s) { bytes += s.size(); }, u);
        const UncertaintyOptions options;
        pipeline::run_pipeline(data, source, rows_out, t, {}, nullptr, u ? &options : nullptr);
        const double s = seconds_since(t0);
        if (bytes == 0) return 3;
        (u ? with : plain) = std::min(u ? with : plain, s);
      }
    }
    std::printf(
        "batch pass, %zu rows, %u thread%s: %.3f s, with --uncertainty %.3f s: ratio %.2f\n", rows,
        t, t == 1 ? "" : "s", plain, with, with / plain);
  }
  return sink == 0.0 ? 4 : 0;
}
