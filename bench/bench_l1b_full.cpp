// A real-sized L1B granule of either instrument end to end against its
// retrieval alone, at one thread and at all threads, with the run's peak
// memory: the files make_demo_data --full-size writes (MODIS 2030 x 1354
// HDF-EOS swaths chunked by scan, VIIRS 3232 x 3200 with its bow-tie-deleted
// pixels), observation, geolocation and cloud mask.
//
//   bench_l1b_full DATA_DIR MODIS|VIIRS [THREADS]
//
// DATA_DIR holds the instrument's demo data set and, in DATA_DIR/full_size/,
// the full-size files (make_demo_data --instrument I --full-size --out
// DATA_DIR).  THREADS defaults to every CPU the process may run on.
//
// Figures: the retrieval alone is retrieve_all over the granule's pixels
// already in memory (the screened-out ones included, as the run's threads
// see them); the whole run opens the three files, reads, decodes and screens
// every pixel, checksums the data files, retrieves and writes NetCDF-4/CF.
// Both are timed side by side in one process, best of three.  Peak memory
// (maximum resident set) is measured in child processes: one that only
// loads the data set, one that also runs the granule.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/child_process.h"
#include "bench/l1b_whole_run.h"
#include "bench/retrieve_all.h"
#include "core/core.h"
#include "core/threads.h"
#include "granule/granule_writer.h"
#include "granule/provenance.h"
#include "pipeline/pipeline.h"
#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "sensors/l1b_scene.h"
#include "tables/instrument.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string find(const fs::path& dir, const std::string& product) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(product + ".", 0) == 0) return e.path().string();
  }
  throw std::runtime_error("no " + product + " file in " + dir.string() +
                           " (make_demo_data --full-size writes them)");
}

struct Granule {
  std::vector<std::string> files;  // observation, geolocation
  std::string cloud_mask;
};


}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: bench_l1b_full DATA_DIR MODIS|VIIRS [THREADS]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::optional<Instrument> instrument = instrument_of_name(argv[2]);
  if (!instrument) {
    std::fprintf(stderr, "bench_l1b_full: unknown instrument '%s'\n", argv[2]);
    return 2;
  }
  const unsigned all = argc == 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10))
                                 : aod::worker_threads(0);
  const bool viirs = *instrument == Instrument::viirs;
  const fs::path tmp = fs::temp_directory_path() / ("bench_l1b_full." + std::to_string(getpid()));
  fs::create_directories(tmp);
  try {
    const fs::path full = dir / "full_size";
    Granule g;
    g.files = {find(full, viirs ? "VNP02MOD" : "MOD021KM"),
               find(full, viirs ? "VNP03MOD" : "MOD03")};
    g.cloud_mask = find(full, viirs ? "CLDMSK_L2_VIIRS_SNPP" : "MOD35_L2");
    const std::string out = (tmp / "out.nc").string();

    std::vector<unsigned> counts = {1u};
    if (all > 1) counts.push_back(all);
    // Measured first: a child inherits the resident pages of its parent.
    std::vector<std::pair<double, double>> peak_mib;
    for (const unsigned threads : counts) {
      const double base_mib = bench::child_peak_mib(
          "bench_l1b_full", [&] { const DataSet d = load_data_set(dir, *instrument); });
      const double run_mib = bench::child_peak_mib("bench_l1b_full", [&] {
        const DataSet d = load_data_set(dir, *instrument);
        bench::l1b_whole_run(d, g.files, g.cloud_mask, *instrument, out, threads, "bench_l1b_full");
      });
      peak_mib.emplace_back(base_mib, run_mib);
    }

    const DataSet data = load_data_set(dir, *instrument);
    std::vector<PixelInput> px;
    std::size_t lines = 0;
    std::size_t pixels = 0;
    {
      const sensors::L1bScene scene(g.files, g.cloud_mask, *instrument);
      lines = scene.rows();
      pixels = scene.row_pixels();
      px.resize(lines * pixels);
      std::vector<std::uint8_t> screen(px.size());
      scene.read_rows(0, scene.rows(), px, screen);
    }
    std::vector<PixelRetrieval> results(px.size());
    std::printf("%s L1B granule %zu x %zu = %zu pixels (with its cloud mask)\n", argv[2], lines,
                pixels, px.size());
    for (std::size_t c = 0; c < counts.size(); ++c) {
      const unsigned threads = counts[c];
      const auto [base_mib, run_mib] = peak_mib[c];
      double retrieval = 1e30;
      double whole = 1e30;
      for (int pass = 0; pass < 3; ++pass) {
        const Clock::time_point t0 = Clock::now();
        bench::retrieve_all(data, px, results, threads);
        retrieval = std::min(retrieval, seconds_since(t0));
        const Clock::time_point t1 = Clock::now();
        bench::l1b_whole_run(data, g.files, g.cloud_mask, *instrument, out, threads, "bench_l1b_full");
        whole = std::min(whole, seconds_since(t1));
      }
      std::printf(
          "%2u threads: retrieval alone %.3f s, whole run (L1B in, NetCDF out) %.3f s: ratio "
          "%.2f; peak memory: data set alone %.0f MiB, with the run %.0f MiB (the run's own "
          "%.0f MiB)\n",
          threads, retrieval, whole, whole / retrieval, base_mib, run_mib, run_mib - base_mib);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_l1b_full: %s\n", e.what());
    fs::remove_all(tmp);
    return 1;
  }
  fs::remove_all(tmp);
  return 0;
}
