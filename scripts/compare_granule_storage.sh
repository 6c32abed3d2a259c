#!/usr/bin/env bash
# Compares the granule outputs of two builds' batch programs on the demo
# granule of each instrument and on the same pixels stored in other layouts
# (scripts/granule_storage_variants.py): the NetCDF output (ncdump of both,
# less the history and source attributes) and the CSV output, byte for
# byte, at 1 thread and at all threads.  Prints one line per file and
# "identical" at the end, or exits 1 at the first difference.
#
#   scripts/compare_granule_storage.sh OLD_BUILD NEW_BUILD DEMO_DIR [WORK_DIR]
set -euo pipefail
old="$1/retrieve_land_aod_batch"
new="$2/retrieve_land_aod_batch"
demo="$3"
work="${4:-$(mktemp -d)}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$work"

# ncdump without the attributes that name the program, its version, the
# time or the command line.
dump() {
  ncdump "$1" | tail -n +2 | grep -v -E '^[[:space:]]*:(history|source) = '
}

for instrument in MODIS VIIRS; do
  variants="$work/$instrument"
  /usr/bin/python3 "$here/granule_storage_variants.py" "$demo/$instrument/granule.nc" \
    "$variants" >/dev/null 2>&1
  cp "$demo/$instrument/granule.nc" "$variants/demo.nc"
  for input in "$variants"/*.nc; do
    case "$input" in *.out.*) continue ;; esac
    name="$(basename "$input" .nc)"
    "$old" --instrument "$instrument" --data "$demo/$instrument" --threads 1 -q \
      -o "$work/old.nc" "$input"
    "$old" --instrument "$instrument" --data "$demo/$instrument" --threads 1 -q \
      -o "$work/old.csv" "$input"
    dump "$work/old.nc" >"$work/old.cdl"
    for threads in 1 "$(nproc)"; do
      "$new" --instrument "$instrument" --data "$demo/$instrument" --threads "$threads" -q \
        -o "$work/new.nc" "$input"
      "$new" --instrument "$instrument" --data "$demo/$instrument" --threads "$threads" -q \
        -o "$work/new.csv" "$input"
      dump "$work/new.nc" >"$work/new.cdl"
      if ! cmp -s "$work/old.cdl" "$work/new.cdl"; then
        echo "$instrument $name threads=$threads: NetCDF outputs differ" >&2
        diff "$work/old.cdl" "$work/new.cdl" | head -20 >&2
        exit 1
      fi
      if ! cmp -s "$work/old.csv" "$work/new.csv"; then
        echo "$instrument $name threads=$threads: CSV outputs differ" >&2
        exit 1
      fi
    done
    echo "$instrument $name: $(wc -l <"$work/old.csv") CSV lines, $(wc -l <"$work/old.cdl") CDL lines: same"
  done
done
echo identical
