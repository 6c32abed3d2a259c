#!/usr/bin/env bash
# Instructions per inverted pixel of bench_mix's mix, counted by callgrind
# (for machines without hardware counters; the counts do not depend on the
# machine).  bench_mix collects only inside its measured loops and dumps
# each loop on its own; this script divides each dump's total by the
# loop's pixels and lists the inclusive counts of the chief stages.
#
#   bench/bench_mix_instructions.sh BUILD_DIR MODIS_DIR VIIRS_DIR [PIXELS]
#
# PIXELS defaults to 2000 (about a minute under callgrind).
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 BUILD_DIR MODIS_DIR VIIRS_DIR [PIXELS]" >&2; exit 2; }
build="$1"; modis="$2"; viirs="$3"; pixels="${4:-2000}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

valgrind --tool=callgrind --collect-atstart=no --callgrind-out-file="$out/cg.out" \
  "$build/bench/bench_mix" "$modis" "$viirs" --pixels "$pixels" > "$out/stdout" 2> "$out/stderr" ||
  { cat "$out/stderr" >&2; exit 1; }
grep -E '^(MODIS|VIIRS):' "$out/stdout"

# The inverted pixels of each instrument, from bench_mix's own lines.
declare -A inverted
while read -r inst _ _ _ _ _ n _; do inverted[${inst%:}]=$n; done \
  < <(grep -E '^(MODIS|VIIRS):' "$out/stdout")

stages='retrieve_pixel|int_elev|intangle_nl|toa_simulate|retrieval1|retrieval2|parse_row|append_row|format_row|append_real|fixed_real|parse_real|format_general9|format_fixed|append_csv_results|split'
for f in "$out"/cg.out.*; do
  name=$(sed -n 's/^desc: Trigger: Client Request: //p' "$f")
  total=$(sed -n 's/^totals: *//p' "$f" | awk '{print $1}')
  n=${inverted[${name##* }]}
  awk -v name="$name" -v t="$total" -v n="$n" \
    'BEGIN { printf "%-16s %9.0f instructions per inverted pixel (%d pixels)\n", name, t / n, n }'
  callgrind_annotate --inclusive=yes "$f" 2>/dev/null |
    grep -E "aod::[a-z:_]*($stages)\(" |
    awk -v n="$n" '{ gsub(",", "", $1); f = $0; sub(/^[^ ]+ +\([^)]*\) +/, "", f); sub(/ \[.*$/, "", f);
                     sub(/\(.*/, "", f); sub(/^.*:aod::/, "aod::", f);
                     if (!(f in seen)) { seen[f] = 1; printf "    %9.0f  %s\n", $1 / n, f } }'
done
