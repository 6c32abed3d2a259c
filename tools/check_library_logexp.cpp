// Exhaustive check of logf_run and expf_run (interp/library_logexp.h)
// against the logf and expf this program links: every one of the 2^32
// float bit patterns, on every CPU the process may run on.  Results must
// have the same bits; two NaNs count as equal.  On a processor where the
// vector path is not taken, both functions are the library's calls, and
// the check says so and compares a sample only.
//
//   check_library_logexp [THREADS [EVERY]]
//
// THREADS 0 or none: one a CPU the process may run on.
//
// EVERY, odd, checks every EVERY-th pattern only (for a sanitized build;
// the default 1 checks them all).
//
// Exits 0 when nothing differs, 1 on any difference (the first few are
// printed), 2 on a bad argument.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "interp/library_logexp.h"
#include "tools/usable_cpus.h"

namespace {

constexpr std::uint64_t kPatterns = std::uint64_t{1} << 32;
constexpr int kBlock = 1 << 16;  // patterns per unit of work
// Runs of these lengths cover the vector path's full and partial vectors.
constexpr int kRunLengths[] = {4096, 8, 1, 2, 3, 4, 5, 6, 7, 9, 15, 21};

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

float float_of(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

bool same(float a, float b) { return bits_of(a) == bits_of(b) || (std::isnan(a) && std::isnan(b)); }

struct Function {
  const char* name;
  void (*run)(const float*, float*, int);
  float (*library)(float);
};

float library_logf(float x) { return logf(x); }
float library_expf(float x) { return expf(x); }

constexpr Function kFunctions[] = {
    {"logf", aod::logf_run, library_logf},
    {"expf", aod::expf_run, library_expf},
};

struct Tally {
  std::atomic<std::uint64_t> checked{0};
  std::atomic<std::uint64_t> differing{0};
  std::atomic<int> printed{0};
};

// Patterns [first, first + kBlock) through `f`, in runs whose lengths cycle
// through kRunLengths, so that every length meets every kind of input.
void check_block(const Function& f, std::uint64_t first, std::uint64_t stride, Tally& tally,
                 std::vector<float>& in, std::vector<float>& out) {
  for (int j = 0; j < kBlock; ++j) {
    in[static_cast<std::size_t>(j)] =
        float_of(static_cast<std::uint32_t>((first + static_cast<std::uint64_t>(j)) * stride));
  }
  int start = 0;
  for (int r = 0; start < kBlock; r = (r + 1) % static_cast<int>(std::size(kRunLengths))) {
    const int n = std::min(kRunLengths[r], kBlock - start);
    f.run(in.data() + start, out.data() + start, n);
    start += n;
  }
  std::uint64_t bad = 0;
  for (int j = 0; j < kBlock; ++j) {
    const float x = in[static_cast<std::size_t>(j)];
    const float want = f.library(x);
    const float got = out[static_cast<std::size_t>(j)];
    if (same(want, got)) continue;
    ++bad;
    if (tally.printed.fetch_add(1) < 10) {
      std::fprintf(stderr, "%s(%a) [0x%08x]: library 0x%08x, run 0x%08x\n", f.name,
                   static_cast<double>(x), bits_of(x), bits_of(want), bits_of(got));
    }
  }
  tally.checked += kBlock;
  tally.differing += bad;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned threads = argc >= 2 ? static_cast<unsigned>(std::atoi(argv[1])) : 0;
  if (threads == 0) threads = aod::usable_cpus();
  long every = 1;
  if (argc > 3 || (argc >= 2 && std::atoi(argv[1]) < 0) ||
      (argc == 3 && ((every = std::atol(argv[2])) < 1 || every % 2 == 0))) {
    std::fprintf(stderr, "usage: check_library_logexp [THREADS [EVERY (odd)]]\n");
    return 2;
  }
  const bool vectorised = aod::library_logexp_vectorised();
  // Without the vector path both sides are the library's calls: a sample
  // (every 4099th pattern; an odd stride meets every sign and exponent)
  // shows the plain loops are wired to them.
  const std::uint64_t stride = vectorised ? static_cast<std::uint64_t>(every) : 4099;
  const std::uint64_t blocks = vectorised ? (kPatterns / stride + kBlock - 1) / kBlock : 64;
  const bool exhaustive = vectorised && stride == 1;
  if (!vectorised) {
    std::printf(
        "check_library_logexp: no FMA and AVX2 here: the scalar path only (the library's calls)\n");
  }
  int status = 0;
  for (const Function& f : kFunctions) {
    Tally tally;
    std::atomic<std::uint64_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back([&] {
        std::vector<float> in(kBlock), out(kBlock);
        for (std::uint64_t b; (b = next.fetch_add(1)) < blocks;) {
          check_block(f, b * kBlock, stride, tally, in, out);
        }
      });
    }
    for (std::thread& t : pool) t.join();
    std::printf("%s: %llu patterns%s, %llu differ from the library\n", f.name,
                static_cast<unsigned long long>(tally.checked.load()),
                exhaustive   ? " (all 2^32, vector path)"
                : vectorised ? " (every pattern of a stride, vector path)"
                             : " (sample)",
                static_cast<unsigned long long>(tally.differing.load()));
    if (tally.differing != 0 || (exhaustive && tally.checked != kPatterns)) status = 1;
  }
  return status;
}
