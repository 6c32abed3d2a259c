// A small deterministic random source (splitmix64) for the demo data
// generator, the benchmarks and the tests: the same seed gives the same
// numbers on every machine and with every standard library, which the
// distributions of <random> do not promise.
#pragma once

#include <cstdint>

namespace aod {

class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

  std::uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [lo, hi).
  double uniform(double lo, double hi) { return lo + (hi - lo) * uniform(); }

  // Uniform in [lo, hi) in single precision, from 24 random bits.
  float uniform(float lo, float hi) {
    const float u = static_cast<float>(next() >> 40) / 16777216.0f;
    return lo + (hi - lo) * u;
  }

  // Uniform integer in [lo, hi].
  int integer(int lo, int hi) {
    const auto span = static_cast<std::uint64_t>(hi - lo + 1);
    return lo + static_cast<int>(next() % span);
  }
  // Uniform integer in [0, n).
  int below(int n) { return integer(0, n - 1); }

 private:
  std::uint64_t state_;
};

}  // namespace aod
