// What the defences against hostile inputs cost, side by side in one run:
//
// 1. The watched read of a granule (a child process reads it whole before
//    the run opens it) against the run it protects: opening and reading
//    the granule in this process, and the whole granule run (open, read,
//    retrieve on all threads, write NetCDF).  Rounds alternate the three,
//    and the medians are compared.
//    In this process the data set is loaded before the fork, which makes
//    the child dearer than in the batch program (which checks the granule
//    before it loads the tables).
// 2. A CSV row of 25 MB against one of 100 MB through the batch program
//    (the time should grow with the length, not with its square).
// 3. With OTHER_PROGRAM (a batch program without the watched read, such as
//    an older build): the whole program on the demo granule, NetCDF out,
//    the two programs alternating.
//
//   bench_hostile_inputs DATA_DIR [BATCH_PROGRAM [OTHER_PROGRAM [ROUNDS]]]
//
// DATA_DIR holds a MODIS data set and its granule.nc as make_demo_data
// writes them.  Without BATCH_PROGRAM the second part is left out.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runs/netcdf_sink.h"
#include "runs/swath_source.h"
#include "core/core.h"
#include "granule/granule_reader.h"
#include "granule/granule_writer.h"
#include "granule/isolated_check.h"
#include "granule/swath.h"
#include "pipeline/pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds(const std::function<void()>& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::freopen("/dev/null", "w", stdout);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_hostile_inputs DATA_DIR [BATCH_PROGRAM [ROUNDS]]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string granule = (dir / "granule.nc").string();
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 9;
  const fs::path tmp = fs::temp_directory_path() / ("bench_hostile_" + std::to_string(::getpid()));
  fs::create_directories(tmp);

  const aod::DataSet data = aod::load_data_set(dir, aod::Instrument::modis);
  std::vector<double> watched, read, whole;
  std::size_t pixels = 0;
  for (int r = 0; r < rounds; ++r) {
    watched.push_back(seconds([&] { aod::granule::check_granule_in_child(granule, {}); }));
    read.push_back(seconds([&] {
      const aod::granule::GranuleReader reader(granule);
      aod::granule::RawRows raw;
      const std::size_t block = std::max<std::size_t>(1, 32768 / reader.row_pixels());
      for (std::size_t first = 0; first < reader.rows(); first += block) {
        reader.read_raw(first, std::min(block, reader.rows() - first), raw);
      }
      pixels = reader.pixels();
    }));
    whole.push_back(seconds([&] {
      const aod::granule::GranuleReader reader(granule);
      aod::granule::OutputMetadata meta;
      meta.band_centres_um = data.band_centres_um();
      aod::granule::GranuleWriter writer((tmp / "out.nc").string(), reader, meta);
      std::mutex library;
      const aod::granule::GranuleSwath swath(reader);
      aod::runs::SwathSource source(swath, writer.chunk_rows(), library);
      aod::runs::NetcdfSink sink(writer, reader.row_pixels(), library);
      aod::pipeline::run_pipeline(data, source, sink, 0);
      writer.close();
    }));
  }
  std::printf("demo granule, %zu pixels, %d rounds (medians):\n", pixels, rounds);
  std::printf("  watched read in a child      %8.4f s\n", median(watched));
  std::printf("  open and read in process     %8.4f s\n", median(read));
  std::printf("  whole run (all threads)      %8.4f s\n", median(whole));
  std::printf("  watched read / whole run     %8.3f\n", median(watched) / median(whole));
  std::printf("  watched read / in-process    %8.3f\n", median(watched) / median(read));

  if (argc > 2) {
    const std::string batch = argv[2];
    const std::string header =
        "refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
        "longitude,latitude,height_km,month,note\n";
    const std::string row = "0.11475,0.0862,0.12,35,150,20,30,-60.3,-10.2,0.2,8,";
    std::vector<double> t25, t100;
    for (const std::size_t mb : {std::size_t{25}, std::size_t{100}}) {
      std::ofstream f(tmp / ("long" + std::to_string(mb) + ".csv"), std::ios::binary);
      f << header << row << std::string(mb * 1000000, 'y') << "\n" << row << "x\n";
    }
    for (int r = 0; r < std::max(3, rounds / 3); ++r) {
      for (const std::size_t mb : {std::size_t{25}, std::size_t{100}}) {
        const std::string in = (tmp / ("long" + std::to_string(mb) + ".csv")).string();
        const double s = seconds([&] {
          run_program({batch, "--instrument", "MODIS", "--data", dir.string(), "-q", "-o",
                       (tmp / "long.out.csv").string(), in});
        });
        (mb == 25 ? t25 : t100).push_back(s);
      }
    }
    std::printf("one long CSV row through %s (medians):\n", batch.c_str());
    std::printf("  25 MB row   %8.3f s\n  100 MB row  %8.3f s\n", median(t25), median(t100));
    std::printf("  100 MB / 25 MB  %6.2f (4 for a linear pass)\n", median(t100) / median(t25));
  }
  if (argc > 3) {
    std::vector<double> mine, other;
    for (int r = 0; r < rounds; ++r) {
      for (const int which : {0, 1}) {
        const std::string prog = argv[2 + which];
        const double s = seconds([&] {
          run_program({prog, "--instrument", "MODIS", "--data", dir.string(), "-q", "-o",
                       (tmp / "whole.nc").string(), granule});
        });
        (which == 0 ? mine : other).push_back(s);
      }
    }
    std::printf("whole program on the demo granule, NetCDF out (medians of %d):\n", rounds);
    std::printf("  %s  %8.3f s\n  %s  %8.3f s\n", argv[2], median(mine), argv[3], median(other));
    std::printf("  ratio  %6.3f\n", median(mine) / median(other));
  }
  fs::remove_all(tmp);
  return 0;
}
