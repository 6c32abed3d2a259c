// A VIIRS-sized L1B granule end to end against its retrieval alone: the
// observation and geolocation files in (NetCDF-4, packed, deflated, read by
// the sensors' reader with its screening), retrieval, NetCDF-4/CF out, on
// every CPU it may run on; and the peak memory of the run against the size of
// its output arrays.
//
//   bench_l1b DATA_DIR [LINES PIXELS [THREADS]]
//
// DATA_DIR holds the VIIRS demo data set with its L1B files, as written by
// make_demo_data; the benchmark's granule (default 3200 x 3200 pixels, a
// VIIRS moderate-resolution granule) tiles their variables, with their
// attributes, into a temporary directory.
//
// Figures: the retrieval alone is retrieve_all over the granule's
// pixels already in memory; the whole run opens the files, reads and
// screens every pixel, checksums the data files, retrieves and writes the
// output file.  Both are timed side by side in one process, best of three.
// Peak memory is measured in child processes (maximum resident set): one
// that only loads the data set, one that also runs the granule; their
// difference is the run's own, compared with the output arrays.
#include <netcdf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "bench/child_process.h"
#include "bench/l1b_whole_run.h"
#include "bench/retrieve_all.h"
#include "core/core.h"
#include "core/threads.h"
#include "granule/granule_writer.h"
#include "granule/netcdf_check.h"
#include "granule/provenance.h"
#include "pipeline/pipeline.h"
#include "schema/output_variables.h"
#include "sensors/l1b_scene.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using granule::nc_check;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Copies `from` into `to` with every 2-D variable of its groups tiled to
// lines x pixels (attributes, dimensions and global attributes kept).
void tile_file(const std::string& from, const std::string& to, std::size_t lines,
               std::size_t pixels) {
  int in = -1;
  nc_check(nc_open(from.c_str(), NC_NOWRITE, &in), from);
  int out = -1;
  nc_check(nc_create(to.c_str(), NC_NETCDF4 | NC_CLOBBER, &out), to);
  int natts = 0;
  nc_inq_natts(in, &natts);
  for (int a = 0; a < natts; ++a) {
    char name[NC_MAX_NAME + 1];
    nc_inq_attname(in, NC_GLOBAL, a, name);
    nc_check(nc_copy_att(in, NC_GLOBAL, name, out, NC_GLOBAL), to);
  }
  int dims[2];
  nc_check(nc_def_dim(out, "number_of_scans", lines / 16, &dims[0]), to);
  nc_check(nc_def_dim(out, "number_of_lines", lines, &dims[0]), to);
  nc_check(nc_def_dim(out, "number_of_pixels", pixels, &dims[1]), to);
  int ngroups = 0;
  int groups[16];
  nc_inq_grps(in, &ngroups, groups);
  struct Copy {
    int in_grp, in_var, out_grp, out_var;
    std::size_t size;
  };
  std::vector<Copy> copies;
  for (int g = 0; g < ngroups; ++g) {
    char gname[NC_MAX_NAME + 1];
    nc_inq_grpname(groups[g], gname);
    int og = -1;
    nc_check(nc_def_grp(out, gname, &og), to);
    int nvars = 0;
    int vars[64];
    nc_inq_varids(groups[g], &nvars, vars);
    for (int k = 0; k < nvars; ++k) {
      char vname[NC_MAX_NAME + 1];
      nc_type type = NC_NAT;
      int nd = 0;
      int vatts = 0;
      nc_inq_var(groups[g], vars[k], vname, &type, &nd, nullptr, &vatts);
      if (nd != 2) continue;
      int ov = -1;
      nc_check(nc_def_var(og, vname, type, 2, dims, &ov), to);
      const std::size_t chunks[2] = {64, pixels};
      nc_check(nc_def_var_chunking(og, ov, NC_CHUNKED, chunks), to);
      nc_check(nc_def_var_deflate(og, ov, 1, 1, 4), to);
      for (int a = 0; a < vatts; ++a) {
        char aname[NC_MAX_NAME + 1];
        nc_inq_attname(groups[g], vars[k], a, aname);
        nc_check(nc_copy_att(groups[g], vars[k], aname, og, ov), to);
      }
      std::size_t size = 0;
      nc_inq_type(groups[g], type, nullptr, &size);
      copies.push_back({groups[g], vars[k], og, ov, size});
    }
  }
  nc_check(nc_enddef(out), to);
  int ld = -1;
  int pd = -1;
  std::size_t ny = 0;
  std::size_t nx = 0;
  nc_check(nc_inq_dimid(in, "number_of_lines", &ld), from);
  nc_check(nc_inq_dimid(in, "number_of_pixels", &pd), from);
  nc_inq_dimlen(in, ld, &ny);
  nc_inq_dimlen(in, pd, &nx);
  for (const Copy& c : copies) {
    std::vector<unsigned char> src(ny * nx * c.size);
    nc_check(nc_get_var(c.in_grp, c.in_var, src.data()), from);
    std::vector<unsigned char> row(pixels * c.size);
    for (std::size_t y = 0; y < lines; ++y) {
      for (std::size_t x = 0; x < pixels; ++x) {
        const std::size_t s = ((y % ny) * nx + x % nx) * c.size;
        std::copy_n(src.data() + s, c.size, row.data() + x * c.size);
      }
      const std::size_t start[2] = {y, 0};
      const std::size_t count[2] = {1, pixels};
      nc_check(nc_put_vara(c.out_grp, c.out_var, start, count, row.data()), to);
    }
  }
  nc_check(nc_close(out), to);
  nc_close(in);
}

std::string find(const fs::path& dir, const std::string& product) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(product + ".", 0) == 0) return e.path().string();
  }
  throw std::runtime_error("no " + product + " file in " + dir.string());
}


}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: bench_l1b DATA_DIR [LINES PIXELS [THREADS]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::size_t lines = argc >= 4 ? std::strtoull(argv[2], nullptr, 10) : 3200;
  const std::size_t pixels = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 3200;
  const unsigned all = argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10))
                                 : aod::worker_threads(0);
  const fs::path tmp = fs::temp_directory_path() / ("bench_l1b." + std::to_string(getpid()));
  fs::create_directories(tmp);
  try {
    const std::vector<std::string> files = {(tmp / "VNP02MOD.A2023258.0830.002.x.nc").string(),
                                            (tmp / "VNP03MOD.A2023258.0830.002.x.nc").string()};
    tile_file(find(dir, "VNP02MOD"), files[0], lines, pixels);
    tile_file(find(dir, "VNP03MOD"), files[1], lines, pixels);
    const std::string out = (tmp / "out.nc").string();
    const std::size_t n = lines * pixels;
    double out_bytes = 8.0;  // latitude, longitude
    for (const OutputVariable& v : kOutputVariables) {
      out_bytes += (v.type == OutputType::int8 ? 1.0 : 4.0) *
                   (v.shape == OutputShape::band_and_pixel ? NLWAV : 1);
    }
    const double out_mib = out_bytes * static_cast<double>(n) / 1048576.0;

    const double base_mib = bench::child_peak_mib(
        "bench_l1b", [&] { const DataSet d = load_data_set(dir, Instrument::viirs); });
    const double run_mib = bench::child_peak_mib("bench_l1b", [&] {
      const DataSet d = load_data_set(dir, Instrument::viirs);
      bench::l1b_whole_run(d, files, std::nullopt, Instrument::viirs, out, all, "bench_l1b");
    });

    const DataSet data = load_data_set(dir, Instrument::viirs);
    std::vector<PixelInput> px(n);
    std::vector<std::uint8_t> screen(n);
    {
      const sensors::L1bScene scene(files, std::nullopt, Instrument::viirs);
      scene.read_rows(0, scene.rows(), px, screen);
    }
    std::vector<PixelRetrieval> results(n);
    double retrieval = 1e30;
    double whole = 1e30;
    for (int pass = 0; pass < 3; ++pass) {
      const Clock::time_point t0 = Clock::now();
      bench::retrieve_all(data, px, results, all);
      retrieval = std::min(retrieval, seconds_since(t0));
      const Clock::time_point t1 = Clock::now();
      bench::l1b_whole_run(data, files, std::nullopt, Instrument::viirs, out, all, "bench_l1b");
      whole = std::min(whole, seconds_since(t1));
    }
    std::printf("VIIRS L1B granule %zu x %zu = %zu pixels, %u threads\n", lines, pixels, n, all);
    std::printf("retrieval alone %.3f s, whole run (L1B in, NetCDF out) %.3f s: ratio %.2f\n",
                retrieval, whole, whole / retrieval);
    std::printf(
        "peak memory: data set alone %.0f MiB, with the run %.0f MiB: the run's own %.0f MiB "
        "= %.2f x the output arrays (%.0f MiB, %.0f bytes per pixel)\n",
        base_mib, run_mib, run_mib - base_mib, (run_mib - base_mib) / out_mib, out_mib, out_bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_l1b: %s\n", e.what());
    fs::remove_all(tmp);
    return 1;
  }
  fs::remove_all(tmp);
  return 0;
}
