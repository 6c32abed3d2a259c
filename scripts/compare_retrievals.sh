#!/usr/bin/env bash
# Proves that two builds retrieve the same bits: runs the batch programs of
# OLD_BUILD and NEW_BUILD on the same seeded random rows (ROWS of them,
# default 1,000,000, over and beyond the input domain: geometry outside the
# window, reflectances outside the gates, heights beyond the correction's
# range) with each instrument's data set, on 1 thread and on all, and
# compares the outputs byte for byte.  The batch output prints every real
# with nine significant digits, which tells every float apart.  Then runs
# both single-pixel programs on PIXELS random land_input.dat files (default
# 300 per instrument) and compares their standard output, standard error,
# exit status and land_retrieval.csv.
#
#   scripts/compare_retrievals.sh OLD_BUILD NEW_BUILD DATA_ROOT [ROWS [PIXELS]]
#
# DATA_ROOT holds MODIS/ and VIIRS/ data sets as written by make_demo_data.
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 OLD_BUILD NEW_BUILD DATA_ROOT [ROWS]" >&2; exit 2; }
old="$(realpath "$1")/retrieve_land_aod_batch"; new="$(realpath "$2")/retrieve_land_aod_batch"
root="$3"; rows="${4:-1000000}"; pixels="${5:-300}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The rows, written on demand to standard output (the same every time),
# so that the outputs of a million rows need no disk: they are compared
# as they stream.
cat > "$work/rows.py" <<'PY'
import random, sys
rng = random.Random(23)
n = int(sys.argv[1])
out = sys.stdout
out.write("refw466,refw644,refw212,solar_zenith,solar_azimuth,view_zenith,view_azimuth,"
          "longitude,latitude,height_km,month\n")
for i in range(n):
    k = i % 10
    r212 = rng.uniform(0.005, 0.26) if k < 5 else rng.uniform(0.2, 0.6)
    if k == 9:
        r212 = rng.uniform(-0.1, 1.2)
    r644 = r212 * rng.uniform(0.3, 0.8) + rng.uniform(-0.01, 0.08)
    r466 = r212 * rng.uniform(0.2, 0.6) + rng.uniform(-0.01, 0.2)
    sza = rng.uniform(0.0, 84.0) if k != 8 else rng.uniform(-2.0, 90.0)
    vza = rng.uniform(0.0, 72.0) if k != 8 else rng.uniform(-2.0, 80.0)
    h = rng.uniform(-0.5, 5.0) if k != 7 else rng.uniform(-60.0, 60.0)
    month = rng.randint(1, 12)
    out.write("%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%d\n" % (
        r466, r644, r212, sza, rng.uniform(0, 360), vza, rng.uniform(0, 360),
        rng.uniform(-180, 180), rng.uniform(-90, 90), h, month))
PY
rows_csv() { /usr/bin/python3 "$work/rows.py" "$1"; }

status=0
for inst in MODIS VIIRS; do
  for threads in 1 0; do
    [ "$threads" -eq 0 ] && threads=$(nproc)
    run() { rows_csv "$rows" | "$1" --instrument "$inst" --data "$root/$inst" --threads "$threads" -q -o - -; }
    if cmp <(run "$old") <(run "$new") >&2; then
      echo "$inst, $threads threads, $rows rows: identical ($(run "$new" | grep -c ',ok,') inverted)"
    else
      echo "$inst, $threads threads: the outputs differ" >&2
      status=1
    fi
  done
done

# The single-pixel programs, each in a directory of its own holding links
# to the data files, on the same land_input.dat.
rows_csv "$((pixels + 1))" > "$work/pixels.csv"
for inst in MODIS VIIRS; do
  for side in old new; do
    mkdir -p "$work/$side"
    for f in "$root/$inst"/*; do
      case "$(basename "$f")" in land_input.dat|*.nc|*.csv) ;; *) ln -sf "$(realpath "$f")" "$work/$side/" ;; esac
    done
  done
  differ=0
  for i in $(seq 1 "$pixels"); do
    awk -F, -v n=$((i + 1)) -v inst="$inst" 'NR == n {
      printf "refl\n%s %s %s\ngeometry\n%s %s %s %s\nposition\n%s %s %s\nmonth\n%s\ninstrument\n%s\n",
             $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, inst }' "$work/pixels.csv" > "$work/land_input.dat"
    for side in old new; do
      cp "$work/land_input.dat" "$work/$side/"
      rm -f "$work/$side/land_retrieval.csv"
      prog="$old"; [ "$side" = new ] && prog="$new"
      rc=0
      (cd "$work/$side" && "${prog%_batch}" > stdout 2> stderr) || rc=$?
      echo "$rc" > "$work/$side/rc"
    done
    for f in stdout stderr rc land_retrieval.csv; do
      cmp -s "$work/old/$f" "$work/new/$f" || { echo "$inst pixel $i: $f differs" >&2; differ=1; }
    done
  done
  if [ $differ -eq 0 ]; then
    echo "$inst, single-pixel program, $pixels pixels: identical"
  else
    status=1
  fi
done
exit $status
