// The CSV source's serial step, finding where each record ends
// (csv::RecordScanner), beside the splitting of the same records into
// fields (csv::Record::split), which the workers do in parallel.
//
//   bench_record_scan FILE [REPEATS]
//
// FILE is read into memory first (make_random_rows writes one).  Prints
// nanoseconds per record of each loop, best of REPEATS passes (default 5).
// Under valgrind it makes one pass and collects instructions only inside
// the two loops, one callgrind dump each ("scan" and "split"):
//
//   valgrind --tool=callgrind --collect-atstart=no build/bench/bench_record_scan FILE
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/csv.h"
#include "pipeline/csv_source.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` `repeats` times and returns the fastest pass in seconds.
// Under callgrind, collects the loop alone and dumps it under `name`.
template <class Body>
double best_of(const char* name, int repeats, Body body) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    if (RUNNING_ON_VALGRIND) CALLGRIND_TOGGLE_COLLECT;
    const Clock::time_point t0 = Clock::now();
    body();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (RUNNING_ON_VALGRIND) {
      CALLGRIND_TOGGLE_COLLECT;
      CALLGRIND_DUMP_STATS_AT(name);
    }
    best = std::min(best, s);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_record_scan FILE [REPEATS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) {
    std::fprintf(stderr, "bench_record_scan: cannot read %s\n", argv[1]);
    return 1;
  }
  const int repeats = RUNNING_ON_VALGRIND ? 1 : (argc == 3 ? std::atoi(argv[2]) : 5);
  if (repeats < 1) {
    std::fprintf(stderr, "bench_record_scan: REPEATS must be at least 1\n");
    return 2;
  }

  std::vector<std::size_t> ends;
  ends.reserve(text.size() / 16);
  const double scan = best_of("scan", repeats, [&] {
    ends.clear();
    aod::csv::RecordScanner scanner(aod::pipeline::kMaxQuotedBytes);
    std::size_t pos = 0;
    while (pos < text.size()) {
      scanner.start(pos);
      std::size_t end = scanner.find(text);
      if (end == std::string::npos) end = text.size();
      ends.push_back(end);
      pos = end + 1;
    }
  });

  std::size_t fields = 0;
  aod::csv::Record record;
  const double split = best_of("split", repeats, [&] {
    fields = 0;
    std::size_t pos = 0;
    for (const std::size_t end : ends) {
      record.split(std::string_view(text).substr(pos, end - pos));
      fields += record.size();
      pos = end + 1;
    }
  });

  const double n = static_cast<double>(ends.size());
  std::printf("%zu records, %zu fields, %zu bytes\n", ends.size(), fields, text.size());
  std::printf("scan   %7.2f ns a record (%.3f s)\n", scan / n * 1e9, scan);
  std::printf("split  %7.2f ns a record (%.3f s)\n", split / n * 1e9, split);
  return 0;
}
