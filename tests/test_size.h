// How much of a large random check a build runs.  The plain build runs
// every check at full size.  The sanitizer build (AOD_TEST_SIZE=reduced,
// tests/CMakeLists.txt), where each program run costs many times more,
// still runs every behaviour's cases but fewer repetitions of the common
// ones.
#ifndef LAND_AOD_TESTS_TEST_SIZE_H
#define LAND_AOD_TESTS_TEST_SIZE_H

#ifndef AOD_TEST_SIZE_REDUCED
#define AOD_TEST_SIZE_REDUCED 0
#endif

namespace e2e {

inline constexpr bool kReducedSize = AOD_TEST_SIZE_REDUCED != 0;

// `full` in a full-size build, `reduced` in a reduced one.
template <typename T>
constexpr T test_size(T full, T reduced) {
  return kReducedSize ? reduced : full;
}

}  // namespace e2e

#endif  // LAND_AOD_TESTS_TEST_SIZE_H
