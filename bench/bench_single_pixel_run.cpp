// Times whole runs of the single-pixel program in a data directory and,
// side by side in the same rounds, the reading of exactly the bytes a run
// reads: the files it reads whole (land_input.dat, the band tables, the
// aerosol-type map) and, for MODIS, one latitude row of the urban grid
// (the program reads the row of its pixel and no other; any row costs
// the same).  The reading is timed in this process, and as `cat` of the
// files read whole (the row's 14 KB left out: a process of its own for
// them would cost more than they do).  Prints the medians and the run's
// ratio to each.
//
//   bench_single_pixel_run PROGRAM DATA_DIR [RUNS [MODIS|VIIRS]]
//
// DATA_DIR must hold a complete data set (for instance one written by
// make_demo_data); the program's outputs are written there.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "core/core.h"
#include "tables/instrument.h"
#include "tables/urban_grid.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A file the program reads: whole, or `length` bytes from `offset`.
struct Read {
  std::string path;
  bool whole = true;
  off_t offset = 0;
  std::size_t length = 0;
};

// What the program reads in DATA_DIR: land_input.dat and the data set's
// files, the urban grid's as one row (4-byte record marker, then rows of
// kUrbanLon big-endian floats), the middle one.
std::vector<Read> reads_of(const std::string& dir, aod::Instrument instrument) {
  std::vector<Read> reads{{dir + "/land_input.dat"}};
  const aod::DataSet data = aod::load_data_set(dir, instrument);
  for (const std::string& f : data.files()) {
    Read r{f};
    if (f.size() >= std::strlen(aod::kUrbanFile) &&
        f.compare(f.size() - std::strlen(aod::kUrbanFile), std::string::npos, aod::kUrbanFile) ==
            0) {
      const std::size_t row = 4 * static_cast<std::size_t>(aod::kUrbanLon);
      r.whole = false;
      r.length = row;
      r.offset = static_cast<off_t>(4 + row * static_cast<std::size_t>(aod::kUrbanLat / 2));
    }
    reads.push_back(r);
  }
  return reads;
}

std::size_t read_bytes(const std::vector<Read>& reads) {
  static std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (const Read& r : reads) {
    const int fd = open(r.path.c_str(), O_RDONLY);
    if (fd < 0) {
      std::perror(r.path.c_str());
      std::exit(1);
    }
    ssize_t n = 0;
    if (r.whole) {
      while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    } else {
      n = pread(fd, buf.data(), r.length, r.offset);
      if (n != static_cast<ssize_t>(r.length)) {
        std::fprintf(stderr, "%s: short read\n", r.path.c_str());
        std::exit(1);
      }
      total += r.length;
    }
    close(fd);
  }
  return total;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM DATA_DIR [RUNS [MODIS|VIIRS]]\n", argv[0]);
    return 2;
  }
  char cwd[4096];
  const std::string here = getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" : "";
  const auto absolute = [&](std::string p) { return p.front() == '/' ? p : here + p; };
  const std::string program = absolute(argv[1]);
  const std::string dir = absolute(argv[2]);
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;
  const std::string instrument_name = argc > 4 ? argv[4] : "MODIS";
  const aod::Instrument instrument =
      instrument_name == "VIIRS" ? aod::Instrument::viirs : aod::Instrument::modis;

  const std::vector<Read> reads = reads_of(dir, instrument);
  std::vector<std::string> cat{"/bin/cat"};
  std::size_t whole_files = 0;
  for (const Read& r : reads) {
    if (r.whole) {
      cat.push_back(r.path);
      ++whole_files;
    }
  }
  const std::size_t total = read_bytes(reads);  // warms the page cache
  (void)bench::run_in("bench_single_pixel_run", dir, {program}, false);
  std::vector<double> t_run, t_read, t_cat;
  for (int i = 0; i < runs; ++i) {
    t_run.push_back(bench::run_in("bench_single_pixel_run", dir, {program}, false));
    const auto t0 = Clock::now();
    (void)read_bytes(reads);
    t_read.push_back(seconds_since(t0));
    t_cat.push_back(bench::run_in("bench_single_pixel_run", dir, cat, false));
  }
  const double run = median(t_run);
  const double rd = median(t_read);
  const double ct = median(t_cat);
  std::printf("bytes read per run   : %zu in %zu files (%zu whole%s)\n", total, reads.size(),
              whole_files, whole_files < reads.size() ? ", of the urban grid one row" : "");
  std::printf("whole run (median of %d): %8.2f ms\n", runs, run * 1e3);
  std::printf("reading them in-process: %8.2f ms   run / read %6.2f\n", rd * 1e3, run / rd);
  std::printf("cat of the whole files : %8.2f ms   run / cat  %6.2f\n", ct * 1e3, run / ct);
  return 0;
}
