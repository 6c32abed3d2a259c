// Checks the exact float formatters against std::to_chars over every one
// of the 2^32 float bit patterns (or the first COUNT of them), on THREADS
// threads, and prints the number of patterns compared and of mismatches,
// with the first few mismatches.  The formats of the outputs (nine
// significant digits, four decimals) see every pattern; the fixed format's
// other decimals every 61st.
//
//   check_float_format [THREADS [COUNT]]
//
// Exit status 0 when every pattern gives the same characters, 1 otherwise.
#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/text/float_format.h"
#include "tools/usable_cpus.h"

namespace {

struct Format {
  const char* name;
  char* (*ours)(char*, float);
  std::chars_format fmt;
  int precision;
  std::uint64_t stride;  // every stride-th bit pattern
};

char* general9(char* p, float v) { return aod::text::format_general9(p, v); }
template <int D>
char* fixed(char* p, float v) {
  return aod::text::format_fixed(p, v, D);
}

// The formats the outputs use on every pattern; the other decimals of the
// fixed formatter on every 61st (a stride prime to the fields of a float).
const Format kFormats[] = {
    {"general 9 digits", general9, std::chars_format::general, 9, 1},
    {"fixed 4 decimals", fixed<4>, std::chars_format::fixed, 4, 1},
    {"fixed 0 decimals", fixed<0>, std::chars_format::fixed, 0, 61},
    {"fixed 1 decimal", fixed<1>, std::chars_format::fixed, 1, 61},
    {"fixed 2 decimals", fixed<2>, std::chars_format::fixed, 2, 61},
    {"fixed 3 decimals", fixed<3>, std::chars_format::fixed, 3, 61},
    {"fixed 5 decimals", fixed<5>, std::chars_format::fixed, 5, 61},
    {"fixed 6 decimals", fixed<6>, std::chars_format::fixed, 6, 61},
    {"fixed 7 decimals", fixed<7>, std::chars_format::fixed, 7, 61},
    {"fixed 8 decimals", fixed<8>, std::chars_format::fixed, 8, 61},
    {"fixed 9 decimals", fixed<9>, std::chars_format::fixed, 9, 61},
};
constexpr std::size_t kNumFormats = sizeof kFormats / sizeof kFormats[0];

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads =
      argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : aod::usable_cpus();
  const std::uint64_t count =
      argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::uint64_t{1} << 32;

  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> mismatches[kNumFormats] = {};
  std::atomic<std::uint64_t> compared[kNumFormats] = {};
  std::mutex report;
  int reported = 0;
  constexpr std::uint64_t kBlock = 1 << 16;
  const auto t0 = std::chrono::steady_clock::now();

  const auto work = [&] {
    // Room for the longest fixed output: 39 integer digits of 2^128 and more.
    char ours[128];
    char theirs[128];
    std::uint64_t bad[kNumFormats] = {};
    std::uint64_t checked[kNumFormats] = {};
    for (;;) {
      const std::uint64_t begin = next.fetch_add(kBlock);
      if (begin >= count) break;
      const std::uint64_t end = std::min(count, begin + kBlock);
      for (std::uint64_t i = begin; i < end; ++i) {
        const float v = std::bit_cast<float>(static_cast<std::uint32_t>(i));
        for (std::size_t f = 0; f < kNumFormats; ++f) {
          const Format& fm = kFormats[f];
          if (i % fm.stride != 0) continue;
          ++checked[f];
          const char* e1 = fm.ours(ours, v);
          const char* e2 =
              std::to_chars(theirs, theirs + sizeof theirs, v, fm.fmt, fm.precision).ptr;
          const auto n1 = static_cast<std::size_t>(e1 - ours);
          const auto n2 = static_cast<std::size_t>(e2 - theirs);
          if (n1 == n2 && std::memcmp(ours, theirs, n1) == 0) continue;
          ++bad[f];
          const std::lock_guard<std::mutex> lock(report);
          if (reported++ < 10) {
            std::printf("mismatch (%s) at bits 0x%08llx: ours \"%.*s\", to_chars \"%.*s\"\n",
                        fm.name, static_cast<unsigned long long>(i), static_cast<int>(n1), ours,
                        static_cast<int>(n2), theirs);
          }
        }
      }
    }
    for (std::size_t f = 0; f < kNumFormats; ++f) {
      mismatches[f] += bad[f];
      compared[f] += checked[f];
    }
  };
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bool ok = true;
  for (std::size_t f = 0; f < kNumFormats; ++f) {
    std::printf("%s: %llu bit patterns compared, %llu mismatches\n", kFormats[f].name,
                static_cast<unsigned long long>(compared[f].load()),
                static_cast<unsigned long long>(mismatches[f].load()));
    ok = ok && mismatches[f].load() == 0;
  }
  std::printf("%.1f s on %u threads\n", s, threads);
  return ok ? 0 : 1;
}
