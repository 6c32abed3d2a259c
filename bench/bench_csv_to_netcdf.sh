#!/usr/bin/env bash
# CSV rows to NetCDF against CSV rows to CSV, side by side: each round runs
# the batch program on the same random rows (tools/make_random_rows, with
# an id column) to a CSV output and to a NetCDF output, one after the
# other, and, with OTHER_BUILD, that build's program on the same rows to
# NetCDF too.  Prints the median wall times, each one's peak resident
# memory, and the ratios to CSV to CSV.  With CALLGRIND_ROWS, also counts
# the instructions of both runs on that many rows under callgrind (every
# thread, the checksums' too), which do not depend on the machine's load.
#
#   bench/bench_csv_to_netcdf.sh BUILD_DIR DATA_DIR [ROWS [ROUNDS [OTHER_BUILD]]]
#
# ROWS defaults to 1,000,000, ROUNDS to 5.  DATA_DIR holds a MODIS data set
# (make_demo_data).  The rows and outputs go to a temporary directory.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 BUILD_DIR DATA_DIR [ROWS [ROUNDS [OTHER_BUILD]]]" >&2; exit 2; }
build="$(realpath "$1")"; data="$(realpath "$2")"; rows="${3:-1000000}"; rounds="${4:-5}"
other="${5:+$(realpath "$5")}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/tools/make_random_rows" "$rows" 1 > "$work/rows.csv"

# One run: its wall seconds and peak resident KiB, appended to FILE.
run() {
  local file="$1"; shift
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" --instrument MODIS --data "$data" -q \
    "$work/rows.csv" > /dev/null
  cat "$work/time" >> "$file"
}
kinds=(csv netcdf)
[ -n "$other" ] && kinds+=(other_netcdf)
for ((i = 0; i < rounds; i++)); do
  run "$work/csv" "$build/retrieve_land_aod_batch" -o "$work/out.csv"
  run "$work/netcdf" "$build/retrieve_land_aod_batch" -o "$work/out.nc"
  [ -n "$other" ] && run "$work/other_netcdf" "$other/retrieve_land_aod_batch" -o "$work/other.nc"
done
median() { sort -n | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}'; }
csv=$(cut -d' ' -f1 "$work/csv" | median)
echo "rows: $rows, rounds: $rounds (median wall seconds, peak resident MiB, ratio to CSV to CSV)"
for k in "${kinds[@]}"; do
  t=$(cut -d' ' -f1 "$work/$k" | median)
  m=$(cut -d' ' -f2 "$work/$k" | median)
  awk -v k="$k" -v t="$t" -v m="$m" -v c="$csv" \
    'BEGIN {printf "%-13s %7.3f s %7.1f MiB %6.2f\n", k, t, m / 1024, t / c}'
done

if [ -n "${CALLGRIND_ROWS:-}" ]; then
  head -n $((CALLGRIND_ROWS + 1)) "$work/rows.csv" > "$work/few.csv"
  # The CSV output's program, and the NetCDF output's (which the former
  # hands such a run over to).
  for out in out.csv out.nc; do
    program="$build/retrieve_land_aod_batch"
    [ "$out" = out.nc ] && program+=_netcdf
    valgrind --tool=callgrind --callgrind-out-file="$work/cg" "$program" --instrument MODIS \
      --data "$data" -q -o "$work/$out" "$work/few.csv" 2> "$work/cg.err" > /dev/null
    echo "instructions, $CALLGRIND_ROWS rows to $out: $(sed -n 's/.*I *refs: *//p' "$work/cg.err")"
  done
fi
