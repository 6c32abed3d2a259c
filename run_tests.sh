#!/usr/bin/env bash
# Builds the project and runs the whole test suite, twice: in build/ with
# GCC as released, and in build-sanitize/ with Clang under AddressSanitizer
# and UBSan, where every program the tests start (the retrieval programs
# and the demo data generator included) is the sanitized build too and any
# report fails the run.  Then the batch programs of the two compilers, and
# those of build-plain/ (the interpolation's vector loops without their
# AVX2 clones, and the library's own logf and expf), retrieve the same
# random rows of both instruments, and the demo data generators of both compilers make the same files: their outputs
# must agree byte for byte.  With --fuzz it also builds the fuzz targets
# with clang in build-fuzz/ and runs each for FUZZ_SECONDS seconds
# (default 30); CI asks for that in .ci/run.  Between the two passes it
# checks the Debian package of build/ (scripts/check_deb_package.sh:
# installs it, runs the demo from it, removes it).
#
# A test is skipped only when it asks to be (its exit status says so), and
# the closing summary counts the skips of each build.  The sanitizer build
# has no Python tests: an uninstrumented interpreter cannot load a sanitized
# module.  It draws fewer random pixels in the large equivalence checks
# (AOD_TEST_SIZE=reduced, tests/CMakeLists.txt); the GCC build runs them at
# full size.
# The caller's compiler flags (CXXFLAGS, or a CMAKE_CXX_FLAGS already in a
# build directory's cache) are left as they are.
#
#   ./run_tests.sh [--fuzz | --no-fuzz]
set -euo pipefail
cd "$(dirname "$0")"

fuzz=0
for arg in "$@"; do
  case "$arg" in
    --fuzz) fuzz=1 ;;
    --no-fuzz) fuzz=0 ;;
    *) echo "usage: run_tests.sh [--fuzz | --no-fuzz]" >&2; exit 2 ;;
  esac
done

scripts/install_deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
summary=()
total_passed=0 total_failed=0 total_skipped=0

# Runs the tests of build directory $1 (named $2 in the summary) and adds
# its counts to the summary; a failure stops the script.
run_ctest() {
  local dir="$1" name="$2"
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --output-junit ctest-junit.xml
  local xml="$dir/ctest-junit.xml" tests failures skipped disabled
  tests=$(sed -n 's/^[[:space:]]*tests="\([0-9]*\)".*/\1/p' "$xml" | head -n 1)
  failures=$(sed -n 's/^[[:space:]]*failures="\([0-9]*\)".*/\1/p' "$xml" | head -n 1)
  skipped=$(sed -n 's/^[[:space:]]*skipped="\([0-9]*\)".*/\1/p' "$xml" | head -n 1)
  disabled=$(sed -n 's/^[[:space:]]*disabled="\([0-9]*\)".*/\1/p' "$xml" | head -n 1)
  if [ -z "$tests" ] || [ -z "$failures" ] || [ -z "$skipped" ] || [ -z "$disabled" ]; then
    echo "run_tests.sh: cannot read the counts of $xml" >&2
    exit 1
  fi
  if [ "$tests" -eq 0 ]; then
    echo "run_tests.sh: $dir ran no test" >&2
    exit 1
  fi
  skipped=$((skipped + disabled))
  local passed=$((tests - failures - skipped))
  summary+=("$name: $passed passed, $failures failed, $skipped skipped")
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failures))
  total_skipped=$((total_skipped + skipped))
}

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
run_ctest build "gcc"
# The Debian package: made, installed, the demo run from it, removed.
scripts/check_deb_package.sh build

# Sanitized build: Clang, -O1 with assertions on (the arrays check their
# indices).  A build-sanitize/ configured with another compiler starts
# afresh: CMake would reset its cache for the new compiler and drop the
# options given here.
if [ -f build-sanitize/CMakeCache.txt ] &&
   ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++$' build-sanitize/CMakeCache.txt; then
  rm -rf build-sanitize
fi
cmake -S . -B build-sanitize -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DAOD_SANITIZE=ON -DAOD_BENCHMARKS=OFF
grep -q '^AOD_SANITIZE:BOOL=ON$' build-sanitize/CMakeCache.txt ||
  { echo "run_tests.sh: build-sanitize/ is not a sanitizer build" >&2; exit 1; }
cmake --build build-sanitize -j "$jobs"
# A report aborts the process: a test sees a signal, never an ordinary
# exit status that a bad-input case might expect.
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_suppressions.txt:print_suppressions=0"
run_ctest build-sanitize "clang-sanitize"

# The batch programs alone with the interpolation's plain vector loops and
# not their AVX2 clones, which are all a machine with AVX2 would run
# otherwise: no instruction of theirs may touch a 256-bit register, while
# build/ must hold the clones that this build leaves out.
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release -DAOD_PLAIN_CLONES=ON \
  -DBUILD_TESTING=OFF -DAOD_BENCHMARKS=OFF
cmake --build build-plain -j "$jobs" --target retrieve_land_aod_batch retrieve_land_aod_batch_netcdf
# (grep -c reads to the end: grep -q would stop the listing early, and
# pipefail would take its broken pipe for a failure.)
if [ "$(nm -C build/retrieve_land_aod_batch | grep -c 'clone \.avx2')" -eq 0 ]; then
  echo "run_tests.sh: build/ has no AVX2 clone to compare build-plain/ with" >&2
  exit 1
fi
# The same holds for the height correction's logf and expf: build/ runs
# them eight at a time where the processor has FMA and AVX2 (as the C
# library's own variants do), build-plain/ calls the library for each.
for f in log8 exp8; do
  vector_run="run_vector<&aod::(anonymous namespace)::$f"
  if [ "$(nm -C build/retrieve_land_aod_batch | grep -cF "$vector_run")" -eq 0 ]; then
    echo "run_tests.sh: build/ has no vector $f to compare build-plain/ with" >&2
    exit 1
  fi
  if [ "$(nm -C build-plain/retrieve_land_aod_batch | grep -cF "$vector_run")" -ne 0 ]; then
    echo "run_tests.sh: build-plain/ holds the vector $f" >&2
    exit 1
  fi
done
if grep -qw avx2 /proc/cpuinfo && grep -qw fma /proc/cpuinfo; then
  logexp="the vector logf and expf against the library's"
else
  logexp="no FMA and AVX2 here: the library's logf and expf on both sides"
fi
for p in retrieve_land_aod_batch retrieve_land_aod_batch_netcdf; do
  if [ "$(objdump -d "build-plain/$p" | grep -c '%ymm')" -ne 0 ]; then
    echo "run_tests.sh: build-plain/$p uses 256-bit registers" >&2
    exit 1
  fi
done

# The two compilers, and the plain loops, agree byte for byte: the batch
# programs on 20,000 random rows of each instrument (every outcome, both
# procedures) and on the demo granule, and the demo data generators of the
# two compilers on every file they write (the tests' shared data sets,
# granules included).
compare="build-compare"
rm -rf "$compare"
mkdir -p "$compare"
seed=1
for instrument in MODIS VIIRS; do
  data="build/tests/demo_data/seed1/$instrument"
  build/tools/make_random_rows 20000 "$seed" > "$compare/rows_$instrument.csv"
  seed=$((seed + 1))
  for b in build build-sanitize build-plain; do
    "$b/retrieve_land_aod_batch" -q --instrument "$instrument" --data "$data" \
      -o "$compare/${b}_$instrument.csv" "$compare/rows_$instrument.csv"
    "$b/retrieve_land_aod_batch" -q --instrument "$instrument" --data "$data" --format csv \
      -o "$compare/${b}_${instrument}_granule.csv" \
      "build/tests/demo_data/seed1_granule/$instrument/granule.nc"
  done
  for b in build-sanitize build-plain; do
    cmp "$compare/build_$instrument.csv" "$compare/${b}_$instrument.csv"
    cmp "$compare/build_${instrument}_granule.csv" "$compare/${b}_${instrument}_granule.csv"
  done
done
# The HDF4 library lays its files out in its own way (their bytes differ
# between builds); their contents are compared through the two batch
# programs instead, on the GCC build's MODIS L1B files.
# The full-size files are made for the Python witnesses, which the sanitizer
# build does not run.
diff -r -q --exclude='*.hdf' --exclude=full_size build/tests/demo_data build-sanitize/tests/demo_data
l1b_dir="build/tests/demo_data/seed1_granule/MODIS"
for b in build build-sanitize; do
  "$b/retrieve_land_aod_batch" -q --instrument MODIS --data "$l1b_dir" --format csv \
    -o "$compare/${b}_MODIS_l1b.csv" "$l1b_dir"/MOD021KM.*.hdf "$l1b_dir"/MOD03.*.hdf \
    --cloud-mask "$l1b_dir"/MOD35_L2.*.hdf
done
cmp "$compare/build_MODIS_l1b.csv" "$compare/build-sanitize_MODIS_l1b.csv"
summary+=("gcc and clang: the same bytes from the batch programs (2 x 20000 random rows, 2 granules, the MODIS L1B files) and from the demo data generators")
summary+=("plain and AVX2 loops ($logexp): the same bytes from the batch programs (2 x 20000 random rows, 2 granules)")
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS

if [ "$fuzz" -eq 1 ]; then
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAOD_FUZZ=ON -DBUILD_TESTING=OFF -DAOD_BENCHMARKS=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  fuzz/run_fuzzers.sh build-fuzz "${FUZZ_SECONDS:-20}"
fi

printf '%s\n' "${summary[@]}"
echo "total: $total_passed passed, $total_failed failed, $total_skipped skipped"
