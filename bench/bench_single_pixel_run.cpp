// Times whole runs of the single-pixel program in a data directory and,
// beside them, the time to read the bytes of the files a run reads, and
// prints both and their ratio.
//
//   bench_single_pixel_run PROGRAM DATA_DIR [RUNS]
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
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_program(const std::string& program, const std::string& dir) {
  return bench::run_in("bench_single_pixel_run", dir, {program}, false);
}

double read_bytes(const std::vector<std::string>& files, std::size_t& total) {
  static std::vector<char> buf(1 << 20);
  const auto t0 = Clock::now();
  total = 0;
  for (const std::string& f : files) {
    const int fd = open(f.c_str(), O_RDONLY);
    if (fd < 0) {
      std::perror(f.c_str());
      std::exit(1);
    }
    ssize_t n = 0;
    while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<std::size_t>(n);
    close(fd);
  }
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM DATA_DIR [RUNS]\n", argv[0]);
    return 2;
  }
  std::string program = argv[1];
  if (program.front() != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) program = std::string(cwd) + "/" + program;
  }
  const std::string dir = argv[2];
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20;

  std::vector<std::string> files;
  for (const char* name :
       {"land_input.dat", "lookup_land_w0466.v4", "lookup_land_w0554.v4", "lookup_land_w0645.v4",
        "lookup_land_w2113.v4", "aerosol_land_map.v3", "urban_global.dat"}) {
    files.push_back(dir + "/" + name);
  }

  std::size_t total = 0;
  (void)read_bytes(files, total);  // warm the page cache
  (void)run_program(program, dir);
  std::vector<double> t_run, t_read;
  for (int i = 0; i < runs; ++i) {
    t_run.push_back(run_program(program, dir));
    t_read.push_back(read_bytes(files, total));
  }
  const double run = median(t_run);
  const double rd = median(t_read);
  std::printf("files read per run : %zu bytes in %zu files\n", total, files.size());
  std::printf("whole run (median of %d): %8.2f ms\n", runs, run * 1e3);
  std::printf("reading bytes only    : %8.2f ms\n", rd * 1e3);
  std::printf("ratio run / read      : %8.2f\n", run / rd);
  return 0;
}
