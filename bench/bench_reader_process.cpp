// What parsing the L1B files in the reader process costs
// (sensors/scene_apart.h), side by side in one run: the batch program on a
// demo delivery (observation, geolocation and cloud mask files), its L1B
// files read apart against the same program with LANDAOD_TRUSTED_INPUT=1
// (read in process), rounds alternating the two, at one thread and at all
// threads, CSV and NetCDF out.  Prints each median and their ratio.
//
//   bench_reader_process BATCH_PROGRAM DATA_DIR [ROUNDS]
//
// DATA_DIR holds a data set and its L1B files as make_demo_data writes
// them (MODIS or VIIRS: the files say which).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/child_process.h"

namespace {

namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The delivery's files in `dir`: observation and geolocation, then
// "--cloud-mask" and the mask.
std::vector<std::string> delivery(const fs::path& dir) {
  std::string obs, geo, mask;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    const std::string p = e.path().string();
    if (n.rfind("MOD021KM.", 0) == 0 || n.rfind("VNP02MOD.", 0) == 0) obs = p;
    if (n.rfind("MOD03.", 0) == 0 || n.rfind("VNP03MOD.", 0) == 0) geo = p;
    if (n.rfind("MOD35_L2.", 0) == 0 || n.rfind("CLDMSK_L2_VIIRS", 0) == 0) mask = p;
  }
  if (obs.empty() || geo.empty() || mask.empty()) {
    std::fprintf(stderr, "bench_reader_process: no L1B delivery in %s\n", dir.c_str());
    std::exit(1);
  }
  return {obs, geo, "--cloud-mask", mask};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_reader_process BATCH_PROGRAM DATA_DIR [ROUNDS]\n");
    return 2;
  }
  const std::string program = fs::absolute(argv[1]).string();
  const fs::path data = fs::absolute(argv[2]);
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 15;
  const fs::path out_dir =
      fs::temp_directory_path() / ("bench_reader_process_" + std::to_string(::getpid()));
  fs::create_directories(out_dir);
  const std::vector<std::string> files = delivery(data);
  std::printf("%s, %d rounds, medians of wall seconds\n", data.c_str(), rounds);
  std::printf("%-8s %-7s %12s %12s %8s\n", "threads", "output", "in process", "apart", "ratio");
  // "all": no --threads, one per usable CPU.
  for (const char* threads : {"1", "all"}) {
    for (const char* output : {"out.csv", "out.nc"}) {
      std::vector<std::string> args{program,       "-q", "--data",
                                    data.string(), "-o", (out_dir / output).string()};
      if (std::string(threads) != "all") args.insert(args.end(), {"--threads", threads});
      args.insert(args.end(), files.begin(), files.end());
      std::vector<double> trusted, apart;
      for (int r = 0; r < rounds; ++r) {
        ::setenv("LANDAOD_TRUSTED_INPUT", "1", 1);
        trusted.push_back(bench::run_in("bench_reader_process", out_dir.string(), args, false));
        ::unsetenv("LANDAOD_TRUSTED_INPUT");
        apart.push_back(bench::run_in("bench_reader_process", out_dir.string(), args, false));
      }
      const double t = median(trusted);
      const double a = median(apart);
      std::printf("%-8s %-7s %12.4f %12.4f %8.3f\n", threads, output + 4, t, a, a / t);
    }
  }
  fs::remove_all(out_dir);
  return 0;
}
