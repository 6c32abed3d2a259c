#!/usr/bin/env bash
# Builds the project and runs the whole test suite, twice: in build/ as
# released, and in build-sanitize/ under AddressSanitizer and UBSan, where
# every program the tests start (the retrieval programs and the demo data
# generator included) is the sanitized build too and any report fails the
# run.  With --fuzz it also builds the fuzz targets with clang in
# build-fuzz/ and runs each for FUZZ_SECONDS seconds (default 30); CI asks
# for that in .ci/run.  Between the two passes it checks the Debian package
# of build/ (scripts/check_deb_package.sh: installs it, runs the demo from
# it, removes it).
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

if [ "$fuzz" -eq 1 ]; then
  scripts/install_deps.sh --fuzz
else
  scripts/install_deps.sh
fi
jobs=$(nproc 2>/dev/null || echo 2)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
# The Debian package: made, installed, the demo run from it, removed.
scripts/check_deb_package.sh build

# Sanitized build: -O1 with assertions on (the arrays check their indices).
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DAOD_SANITIZE=ON -DAOD_BENCHMARKS=OFF
cmake --build build-sanitize -j "$jobs"
# A report aborts the process: a test sees a signal, never an ordinary
# exit status that a bad-input case might expect.
ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1 \
LSAN_OPTIONS="suppressions=$PWD/scripts/lsan_suppressions.txt:print_suppressions=0" \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs"

if [ "$fuzz" -eq 1 ]; then
  cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DAOD_FUZZ=ON -DBUILD_TESTING=OFF -DAOD_BENCHMARKS=OFF
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  fuzz/run_fuzzers.sh build-fuzz "${FUZZ_SECONDS:-30}"
fi
