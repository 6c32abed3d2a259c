// The representative benchmark: a seeded random mix of pixels over the
// whole input domain (bench/pixel_mix.h), retrieved with both instruments'
// data sets.  Unlike bench_pixel, which retrieves one pixel over and over
// with warm branches and caches, every pixel here differs in geometry,
// height, month, map cell and procedure.
//
//   bench_mix MODIS_DIR VIIRS_DIR [--pixels N] [--repeats R] [--csv-dir DIR]
//
// Each DIR holds a data set as written by make_demo_data.  The mix is
// retrieved once to find its inverted pixels; those are then measured in
// two ways, on one thread:
//   retrieval  retrieve_pixel alone, on the parsed pixels;
//   batch row  what the batch program does per row: parse the CSV row,
//              retrieve, and append the output row.
// It prints nanoseconds per inverted pixel (best of R passes) and, where
// the machine has hardware counters, instructions per inverted pixel.
// Without them, run it under callgrind with bench/bench_mix_instructions.sh:
// under valgrind, bench_mix makes a single pass over a fixed small mix
// (2,000 pixels unless --pixels is given) and collects instructions only
// inside the measured loops, one callgrind dump per loop.
//
// --csv-dir writes the inverted pixels of each instrument as the batch
// program's CSV input, mix_MODIS.csv and mix_VIIRS.csv.
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pixel_mix.h"
#include "core/core.h"
#include "pipeline/rows.h"

namespace {

using namespace aod;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kMixSeed = 20240601;
constexpr std::size_t kDefaultPixels = 100000;
constexpr std::size_t kValgrindPixels = 2000;

// Counts the instructions retired by this thread in user space between
// start() and stop(), where the kernel offers the hardware counter.
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attr{};
    attr.type = PERF_TYPE_HARDWARE;
    attr.size = sizeof attr;
    attr.config = PERF_COUNT_HW_INSTRUCTIONS;
    attr.disabled = 1;
    attr.exclude_kernel = 1;
    attr.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) close(fd_);
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  bool available() const { return fd_ >= 0; }
  void start() {
    if (fd_ < 0) return;
    ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
    ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
  }
  std::uint64_t stop() {
    if (fd_ < 0) return 0;
    ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
    std::uint64_t count = 0;
    if (read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) return 0;
    return count;
  }

 private:
  int fd_ = -1;
};

struct Pass {
  double seconds = 1e30;
  std::uint64_t instructions = 0;
};

// Runs `body` `repeats` times; keeps the fastest, and the instructions of
// the first pass (they do not change from pass to pass).  Under callgrind,
// collects the loop alone and dumps it under `name`.
template <class Body>
Pass measure(const char* name, int repeats, Body body) {
  Pass best;
  InstructionCounter counter;
  for (int r = 0; r < repeats; ++r) {
    if (RUNNING_ON_VALGRIND) CALLGRIND_TOGGLE_COLLECT;
    counter.start();
    const Clock::time_point t0 = Clock::now();
    body();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::uint64_t n = counter.stop();
    if (RUNNING_ON_VALGRIND) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT(name);
    }
    if (r == 0) best.instructions = n;
    best.seconds = std::min(best.seconds, s);
  }
  return best;
}

struct Options {
  std::string dirs[2];
  std::size_t pixels = 0;
  int repeats = 3;
  std::string csv_dir;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: bench_mix MODIS_DIR VIIRS_DIR [--pixels N] [--repeats R] "
               "[--csv-dir DIR]\n");
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  Options o;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--pixels" && has_value) {
      o.pixels = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--repeats" && has_value) {
      o.repeats = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--csv-dir" && has_value) {
      o.csv_dir = argv[++i];
    } else if (positional < 2 && !a.empty() && a[0] != '-') {
      o.dirs[positional++] = a;
    } else {
      usage();
    }
  }
  if (positional != 2) usage();
  if (o.pixels == 0) o.pixels = RUNNING_ON_VALGRIND ? kValgrindPixels : kDefaultPixels;
  if (RUNNING_ON_VALGRIND) o.repeats = 1;
  return o;
}

void report(const char* what, const Pass& p, std::size_t n) {
  std::printf("  %-10s %8.0f ns/pixel", what, p.seconds * 1e9 / static_cast<double>(n));
  if (p.instructions != 0) {
    std::printf("  %8.0f instructions/pixel",
                static_cast<double>(p.instructions) / static_cast<double>(n));
  }
  std::printf("\n");
}

int bench_instrument(const Options& o, Instrument instrument, const char* name,
                     const std::string& dir, const std::vector<PixelInput>& mix) {
  const DataSet data = load_data_set(dir, instrument);

  // The inverted pixels of the mix, and how the others ended.
  std::array<std::size_t, kNumOutcomes> outcomes{};
  std::size_t by_path[3] = {0, 0, 0};
  std::vector<PixelInput> inverted;
  for (const PixelInput& px : mix) {
    const PixelRetrieval r = retrieve_pixel(data, px);
    ++outcomes[static_cast<std::size_t>(r.outcome)];
    if (r.outcome == Outcome::ok) {
      inverted.push_back(px);
      ++by_path[r.iproce];
    }
  }
  std::printf("%s: %zu pixels of the mix, %zu inverted (procedure 1: %zu, 2: %zu)", name,
              mix.size(), inverted.size(), by_path[1], by_path[2]);
  for (std::size_t k = 1; k < kNumOutcomes; ++k) {
    if (outcomes[k] != 0) {
      std::printf(", %s %zu", std::string(outcome_code(static_cast<Outcome>(k))).c_str(),
                  outcomes[k]);
    }
  }
  std::printf("\n");
  if (inverted.empty()) {
    std::fprintf(stderr, "bench_mix: no pixel of the mix is inverted with %s\n", dir.c_str());
    return 1;
  }

  std::vector<std::string> lines;
  lines.reserve(inverted.size());
  for (const PixelInput& px : inverted) lines.push_back(bench::mix_csv_row(px));
  if (!o.csv_dir.empty()) {
    const std::string path = o.csv_dir + "/mix_" + name + ".csv";
    std::ofstream csv(path, std::ios::binary);
    csv << bench::kMixCsvHeader << '\n';
    for (const std::string& l : lines) csv << l << '\n';
    if (!csv.flush()) {
      std::fprintf(stderr, "bench_mix: cannot write %s\n", path.c_str());
      return 1;
    }
  }

  std::size_t checksum = 0;
  const std::string tag = name;
  const Pass retrieval = measure(("retrieval " + tag).c_str(), o.repeats, [&] {
    for (const PixelInput& px : inverted) {
      const PixelRetrieval r = retrieve_pixel(data, px);
      checksum += static_cast<std::size_t>(r.outcome);
    }
  });

  const pipeline::Layout layout = pipeline::parse_header(bench::kMixCsvHeader, "mix");
  csv::Record fields;
  PixelInput px;
  pipeline::RowResult r;
  std::string out;
  out.reserve(1 << 16);
  std::size_t bad = 0;
  const Pass row = measure(("row " + tag).c_str(), o.repeats, [&] {
    std::size_t number = 0;
    for (const std::string& line : lines) {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, ++number).ptr;
      if (pipeline::parse_row(line, layout, fields, px, r)) {
        pipeline::retrieve(data, px, r);
      } else {
        ++bad;
      }
      pipeline::append_row(out, layout, fields, std::string_view(digits, end), r);
      if (out.size() > (1 << 15)) {
        checksum += out.size();
        out.clear();
      }
    }
  });
  if (bad != 0) {
    std::fprintf(stderr, "bench_mix: %zu rows of the mix did not parse\n", bad);
    return 1;
  }
  report("retrieval", retrieval, inverted.size());
  report("batch row", row, inverted.size());
  if (checksum == 0) std::printf("\n");  // keeps the loops' results alive
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  if (!RUNNING_ON_VALGRIND && !InstructionCounter().available()) {
    std::printf("(no hardware instruction counter here: instructions per pixel come from "
                "bench/bench_mix_instructions.sh, under callgrind)\n");
  }
  const std::vector<PixelInput> mix = bench::make_pixel_mix(o.pixels, kMixSeed);
  try {
    int status = bench_instrument(o, Instrument::modis, "MODIS", o.dirs[0], mix);
    if (status == 0) status = bench_instrument(o, Instrument::viirs, "VIIRS", o.dirs[1], mix);
    return status;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mix: %s\n", e.what());
    return 1;
  }
}
