// A granule run end to end against its retrieval alone: NetCDF in
// (packed reflectances, deflated), retrieval, NetCDF-4/CF out (chunked,
// deflated), on one thread and on every CPU it may run on; and the peak memory
// of the run against the size of its input and output arrays.
//
//   bench_granule DATA_DIR MODIS|VIIRS [ROWS COLUMNS [THREADS]]
//
// DATA_DIR holds a data set and its granule.nc as written by make_demo_data;
// the benchmark's granule (default 1280 x 1024 pixels) tiles that granule's
// variables and is written to a temporary directory.  THREADS (default: the
// CPUs the process may run on) is the "all threads" of the figures.
//
// Figures: the retrieval alone is retrieve_all over pixels already in
// memory; the whole run opens and reads the granule, checksums the data
// files (on a thread of their own, beside the retrieval, as the batch
// program does), retrieves and writes the output file.  Loading the data set is
// timed apart (it is the same for any input).  Peak memory is measured in
// child processes (maximum resident set): one that only loads the data set,
// one that also runs the granule; their difference is the run's own.
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "bench/child_process.h"
#include "bench/retrieve_all.h"
#include "core/core.h"
#include "core/data_set_impl.h"
#include "core/threads.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/netcdf_check.h"
#include "granule/provenance.h"
#include "pipeline/pipeline.h"
#include "schema/output_variables.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Writes `out` as the demo granule's variables tiled to rows x columns.
void tile_granule(const std::string& demo, const std::string& out, std::size_t rows,
                  std::size_t cols) {
  using granule::nc_check;
  int in = -1;
  nc_check(nc_open(demo.c_str(), NC_NOWRITE, &in), demo);
  std::size_t ny = 0;
  std::size_t nx = 0;
  int dim = -1;
  nc_check(nc_inq_dimid(in, "y", &dim), demo);
  nc_inq_dimlen(in, dim, &ny);
  nc_check(nc_inq_dimid(in, "x", &dim), demo);
  nc_inq_dimlen(in, dim, &nx);
  int o = -1;
  nc_check(nc_create(out.c_str(), NC_NETCDF4 | NC_CLOBBER, &o), out);
  int dims[2];
  nc_def_dim(o, "y", rows, &dims[0]);
  nc_def_dim(o, "x", cols, &dims[1]);
  const char* names[] = {"refw466",       "refw644",     "refw212",      "solar_zenith",
                         "solar_azimuth", "view_zenith", "view_azimuth", "longitude",
                         "latitude",      "height_km"};
  std::vector<std::pair<int, int>> vars;
  for (const char* name : names) {
    int iv = -1;
    nc_check(nc_inq_varid(in, name, &iv), demo);
    nc_type t = NC_NAT;
    int natts = 0;
    nc_inq_var(in, iv, nullptr, &t, nullptr, nullptr, &natts);
    int ov = -1;
    nc_check(nc_def_var(o, name, t, 2, dims, &ov), out);
    const std::size_t chunks[2] = {std::min<std::size_t>(rows, 64), cols};
    nc_def_var_chunking(o, ov, NC_CHUNKED, chunks);
    nc_def_var_deflate(o, ov, 1, 1, 4);
    for (int a = 0; a < natts; ++a) {
      char att[NC_MAX_NAME + 1] = {};
      nc_inq_attname(in, iv, a, att);
      nc_copy_att(in, iv, att, o, ov);
    }
    vars.emplace_back(iv, ov);
  }
  int im = -1;
  int om = -1;
  nc_check(nc_inq_varid(in, "month", &im), demo);
  nc_def_var(o, "month", NC_INT, 0, nullptr, &om);
  nc_check(nc_enddef(o), out);
  int month = 0;
  nc_get_var_int(in, im, &month);
  nc_put_var_int(o, om, &month);
  std::vector<double> src(ny * nx);
  std::vector<double> row(cols);
  for (const auto& [iv, ov] : vars) {
    nc_get_var_double(in, iv, src.data());
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) row[c] = src[(r % ny) * nx + c % nx];
      const std::size_t start[2] = {r, 0};
      const std::size_t count[2] = {1, cols};
      nc_check(nc_put_vara_double(o, ov, start, count, row.data()), out);
    }
  }
  nc_check(nc_close(o), out);
  nc_close(in);
}

granule::OutputMetadata metadata(const DataSet& data) {
  granule::OutputMetadata meta;
  meta.source = "bench_granule";
  meta.instrument = std::string(instrument_name(data.instrument()));
  meta.band_centres_um = data.band_centres_um();
  meta.data_files = granule::undigested_files(data.files());
  return meta;
}

// The whole granule run, as the batch program makes it: open, retrieve and
// write while the data files are checksummed, close.
void whole_run(const DataSet& data, const std::string& in, const std::string& out,
               unsigned threads) {
  const granule::GranuleReader reader(in);
  auto digests = std::async(std::launch::async, granule::digest_files, data.files());
  granule::GranuleWriter writer(out, reader, metadata(data));
  std::mutex library;
  const granule::GranuleSwath swath(reader);
  runs::SwathSource source(swath, writer.chunk_rows(), library);
  runs::NetcdfSink sink(writer, reader.row_pixels(), library);
  pipeline::run_pipeline(data, source, sink, threads);
  writer.put_data_file_digests(digests.get());
  writer.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: bench_granule DATA_DIR MODIS|VIIRS [ROWS COLUMNS [THREADS]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const auto instrument = instrument_of_name(argv[2]);
  if (!instrument) {
    std::fprintf(stderr, "bench_granule: unknown instrument %s\n", argv[2]);
    return 2;
  }
  const std::size_t rows = argc >= 5 ? std::strtoull(argv[3], nullptr, 10) : 1280;
  const std::size_t cols = argc >= 5 ? std::strtoull(argv[4], nullptr, 10) : 1024;
  const fs::path tmp = fs::temp_directory_path() / ("bench_granule." + std::to_string(getpid()));
  fs::create_directories(tmp);
  const std::string in = (tmp / "granule.nc").string();
  const std::string out = (tmp / "out.nc").string();
  try {
    tile_granule((dir / "granule.nc").string(), in, rows, cols);
    const std::size_t n = rows * cols;
    // Bytes per pixel of the arrays: the input variables as stored, the
    // output variables, latitude and longitude.
    double in_bytes = 0.0;
    {
      int id = -1;
      granule::nc_check(nc_open(in.c_str(), NC_NOWRITE, &id), in);
      int nvars = 0;
      nc_inq_nvars(id, &nvars);
      for (int v = 0; v < nvars; ++v) {
        nc_type t = NC_NAT;
        int nd = 0;
        std::size_t size = 0;
        nc_inq_var(id, v, nullptr, &t, &nd, nullptr, nullptr);
        nc_inq_type(id, t, nullptr, &size);
        if (nd == 2) in_bytes += static_cast<double>(size);
      }
      nc_close(id);
    }
    double out_bytes = 8.0;  // latitude, longitude
    for (const OutputVariable& v : kOutputVariables) {
      out_bytes += (v.type == OutputType::int8 ? 1.0 : 4.0) *
                   (v.shape == OutputShape::band_and_pixel ? NLWAV : 1);
    }
    const double arrays_mib = (in_bytes + out_bytes) * static_cast<double>(n) / 1048576.0;

    const double base_mib = bench::child_peak_mib(
        "bench_granule", [&] { const DataSet d = load_data_set(dir, *instrument); });
    const double run_mib = bench::child_peak_mib("bench_granule", [&] {
      const DataSet d = load_data_set(dir, *instrument);
      whole_run(d, in, out, 0);
    });

    const Clock::time_point t_load = Clock::now();
    const DataSet data = load_data_set(dir, *instrument);
    const double load_s = seconds_since(t_load);

    std::vector<PixelInput> pixels(n);
    std::vector<std::uint8_t> missing(n);
    {
      const granule::GranuleReader reader(in);
      reader.read_rows(0, reader.rows(), pixels, missing);
    }
    std::vector<PixelRetrieval> results(n);
    const unsigned all = argc == 6 ? static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10))
                                   : aod::worker_threads(0);
    std::printf("granule %zu x %zu = %zu pixels (%s); data set loaded in %.3f s\n", rows, cols, n,
                argv[2], load_s);
    std::printf("arrays: %.0f MiB (input %.0f + output %.0f bytes per pixel)\n", arrays_mib,
                in_bytes, out_bytes);
    for (const unsigned threads : {1U, all}) {
      // Best of a few passes.
      const int passes = threads == 1 ? 1 : 3;
      double retrieval = 1e30;
      double whole = 1e30;
      for (int p = 0; p < passes; ++p) {
        const Clock::time_point t0 = Clock::now();
        bench::retrieve_all(data, pixels, results, threads);
        retrieval = std::min(retrieval, seconds_since(t0));
        const Clock::time_point t1 = Clock::now();
        whole_run(data, in, out, threads);
        whole = std::min(whole, seconds_since(t1));
      }
      std::printf(
          "%3u thread%s: retrieval alone %.3f s (%.0f pixels/s), whole run %.3f s, ratio %.2f\n",
          threads, threads == 1 ? " " : "s", retrieval, static_cast<double>(n) / retrieval, whole,
          whole / retrieval);
    }
    std::printf(
        "peak memory: data set alone %.0f MiB, with the run %.0f MiB: the run's own %.0f "
        "MiB = %.2f x the arrays\n",
        base_mib, run_mib, run_mib - base_mib, (run_mib - base_mib) / arrays_mib);
    std::printf("output file %.1f MiB, input file %.1f MiB\n",
                static_cast<double>(fs::file_size(out)) / 1048576.0,
                static_cast<double>(fs::file_size(in)) / 1048576.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_granule: %s\n", e.what());
    fs::remove_all(tmp);
    return 1;
  }
  fs::remove_all(tmp);
  return 0;
}
