#!/usr/bin/env bash
# Builds the programs, generates the demo data (once), retrieves the demo
# pixel, then the demo granule into a NetCDF file, and the same granule from
# its L1B files (observation, geolocation, cloud mask), and compares each
# granule retrieval with its truth; then retrieves a day of demo granules on
# a local Dask cluster, grids them into a daily map, and validates them
# against the demo's station files (demo/<INST>/stations/) where there are.
# Usage: ./run_demo.sh [MODIS|VIIRS]
set -euo pipefail
cd "$(dirname "$0")"

instrument="${1:-MODIS}"
case "$instrument" in
  MODIS|VIIRS) ;;
  *) echo "usage: $0 [MODIS|VIIRS]" >&2; exit 2 ;;
esac

scripts/install_deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release > /dev/null
targets=(retrieve_land_aod retrieve_land_aod_batch retrieve_land_aod_batch_netcdf make_demo_data
         granule_truth uncertainty_check)
# The Python package and its console commands, when the build has them.
if cmake --build build --target help | grep '^\.\.\. landaod_core$' > /dev/null; then
  targets+=(landaod_core)
fi
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}" > /dev/null

dir="demo/$instrument"
if [ ! -f "$dir/land_input.dat" ] || [ ! -f "$dir/granule.nc" ] || [ ! -f "$dir/l1b_truth.nc" ] ||
   [ ! -d "$dir/day" ]; then
  echo "generating the demo data in $dir" >&2
  mkdir -p "$dir"
  build/tools/make_demo_data --instrument "$instrument" --seed 1 --out "$dir" --day 8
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

# The same granule as the sensor delivers it: L1B observation, geolocation
# and cloud mask files, retrieved straight to a CF result.
if [ "$instrument" = VIIRS ]; then
  l1b=(VNP02MOD.*.nc VNP03MOD.*.nc --cloud-mask CLDMSK_L2_VIIRS_SNPP.*.nc)
else
  l1b=(MOD021KM.*.hdf MOD03.*.hdf --cloud-mask MOD35_L2.*.hdf)
fi
echo "--- ${l1b[*]} -> l1b_aod.nc"
../../build/retrieve_land_aod_batch --instrument "$instrument" -o l1b_aod.nc "${l1b[@]}"
../../build/tools/granule_truth l1b_truth.nc l1b_aod.nc

echo "--- day/ -> day_aod/ on a local Dask cluster, gridded into day_grid.nc"
../../build/python/bin/landaod-process --instrument "$instrument" --data . --out day_aod --workers 2 day
../../build/python/bin/landaod-grid --resolution 0.5 -o day_grid.nc --quicklook day_grid.png \
  --geotiff day_grid.tif day_aod/*.nc
echo "day_grid.nc, day_grid.png, day_grid.tif"

echo "--- day_aod/ against the sun photometers of stations/"
shopt -s nullglob
stations=(stations/*.lev20)  # all points, level 2.0: the level for validation
shopt -u nullglob
if [ "${#stations[@]}" -eq 0 ]; then
  echo "no station files"
else
  ../../build/python/bin/landaod-validate --stations "${stations[@]}" -o day_matchups.nc \
    --csv day_matchups.csv --json day_validation.json --scatter day_validation.png \
    --time-series day_stations.png -- day_aod/*.nc
  echo "day_matchups.nc, day_matchups.csv, day_validation.json, day_validation.png, day_stations.png"
fi
