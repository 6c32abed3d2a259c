#!/usr/bin/env bash
# Builds the programs, generates the demo data (once), retrieves the demo
# pixel, then the demo granule into a NetCDF file, and compares the
# granule's retrieval with its truth.  Usage: ./run_demo.sh [MODIS|VIIRS]
set -euo pipefail
cd "$(dirname "$0")"

instrument="${1:-MODIS}"
case "$instrument" in
  MODIS|VIIRS) ;;
  *) echo "usage: $0 [MODIS|VIIRS]" >&2; exit 2 ;;
esac

scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
targets=(retrieve_land_aod retrieve_land_aod_batch make_demo_data granule_truth)
# The Python package and its console commands, when the build has them.
if cmake --build build --target help | grep -q '^\.\.\. landaod_core$'; then
  targets+=(landaod_core)
fi
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" > /dev/null

dir="demo/$instrument"
if [ ! -f "$dir/land_input.dat" ] || [ ! -f "$dir/granule.nc" ]; then
  echo "generating the demo data in $dir" >&2
  mkdir -p "$dir"
  build/tools/make_demo_data --instrument "$instrument" --seed 1 --out "$dir"
fi

cd "$dir"
status=0
../../build/retrieve_land_aod || status=$?
echo "--- land_retrieval.csv"
cat land_retrieval.csv
[ "$status" -eq 0 ] || exit "$status"

echo "--- granule.nc -> granule_aod.nc"
../../build/retrieve_land_aod_batch --instrument "$instrument" -o granule_aod.nc granule.nc
../../build/tools/granule_truth granule.nc granule_aod.nc
