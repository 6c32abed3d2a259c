// Start-up of the batch program against the single-pixel program, side by
// side: each round runs, one after the other, both programs' --version,
// the single-pixel program on its data directory, and the batch program
// on a CSV of the first rows of bench_mix's mix in the same directory, on
// 1 thread and on its default of every CPU it may run on.  Prints the medians
// and the ratios to the single-pixel program's --version and run.
//
//   bench_batch_startup BUILD_DIR DATA_DIR MODIS|VIIRS [ROUNDS [ROWS [OTHER_DIR]]]
//
// BUILD_DIR holds retrieve_land_aod and retrieve_land_aod_batch; DATA_DIR
// a complete data set with its land_input.dat (as make_demo_data writes
// it).  ROWS defaults to 100, ROUNDS to 30.  With OTHER_DIR, the batch
// program there (another build, such as an earlier commit's) runs in each
// round too, so that the two compare side by side.  The CSV and the
// outputs are written to DATA_DIR.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/child_process.h"
#include "bench/pixel_mix.h"

namespace {

using Clock = std::chrono::steady_clock;

double run(const std::string& dir, const std::vector<std::string>& args) {
  return bench::run_in("bench_batch_startup", dir, args, true);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string absolute(const std::string& p) {
  if (!p.empty() && p.front() == '/') return p;
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + p : p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(
        stderr,
        "usage: bench_batch_startup BUILD_DIR DATA_DIR MODIS|VIIRS [ROUNDS [ROWS [OTHER_DIR]]]\n");
    return 2;
  }
  const std::string build = absolute(argv[1]);
  const std::string dir = argv[2];
  const std::string instrument = argv[3];
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 30;
  const std::size_t rows = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 100;

  const std::string csv = "bench_batch_startup.csv";
  {
    std::ofstream out(dir + "/" + csv, std::ios::binary);
    out << aod::bench::kMixCsvHeader << '\n';
    for (const aod::PixelInput& px : aod::bench::make_pixel_mix(rows, 20240601)) {
      out << aod::bench::mix_csv_row(px) << '\n';
    }
    if (!out.flush()) {
      std::fprintf(stderr, "bench_batch_startup: cannot write %s/%s\n", dir.c_str(), csv.c_str());
      return 1;
    }
  }
  const std::string single = build + "/retrieve_land_aod";
  std::vector<std::string> batches = {build + "/retrieve_land_aod_batch"};
  if (argc > 6) batches.push_back(absolute(argv[6]) + "/retrieve_land_aod_batch");
  std::vector<std::vector<std::string>> commands = {{single, "--version"}, {single}};
  for (const std::string& batch : batches) {
    commands.push_back({batch, "--version"});
    commands.push_back({batch, "--instrument", instrument, "--threads", "1", "-q", "-o",
                        "bench_batch_startup_out.csv", csv});
    commands.push_back(
        {batch, "--instrument", instrument, "-q", "-o", "bench_batch_startup_out.csv", csv});
  }
  for (const auto& c : commands) run(dir, c);  // warm the page cache
  std::vector<std::vector<double>> t(commands.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < commands.size(); ++k) t[k].push_back(run(dir, commands[k]));
  }
  std::vector<double> m;
  for (const auto& times : t) m.push_back(median(times) * 1e3);
  std::printf("medians of %d rounds, ms:\n", rounds);
  std::printf("  retrieve_land_aod --version        %7.2f\n", m[0]);
  std::printf("  retrieve_land_aod (one pixel)      %7.2f\n", m[1]);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const double version = m[2 + 3 * b];
    const double one_thread = m[3 + 3 * b];
    const double all_threads = m[4 + 3 * b];
    std::printf("%s\n", batches[b].c_str());
    std::printf("  --version                          %7.2f   ratio %.2f\n", version,
                version / m[0]);
    std::printf("  %zu rows, 1 thread                 %7.2f   ratio %.2f\n", rows, one_thread,
                one_thread / m[1]);
    std::printf("  %zu rows, all threads              %7.2f   ratio %.2f\n", rows, all_threads,
                all_threads / m[1]);
  }
  return 0;
}
