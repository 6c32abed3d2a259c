#!/usr/bin/env bash
# The batch program's CSV run on N threads against N independent
# one-thread processes over the N pieces of the same rows, run at once:
# what the pipeline loses to its serial stage and to the passing of blocks
# between stages.  Outputs go to a directory under /dev/shm, so that no
# disk is timed.  The two are run in turn, ROUNDS times, which one first
# alternating; prints each round's wall-clock seconds and the ratio
# (processes / threads: 1 when the threaded run is as fast as the
# processes), the median ratio, and the ratio of the fastest of each.
#
#   bench/bench_threads_vs_processes.sh BUILD_DIR DATA_DIR INSTRUMENT ROWS_CSV [N [ROUNDS]]
#
# ROWS_CSV: e.g. build/tools/make_random_rows 2000000 1 > rows.csv.
# N defaults to 13, ROUNDS to 5.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: $0 BUILD_DIR DATA_DIR INSTRUMENT ROWS_CSV [N [ROUNDS]]" >&2; exit 2; }
build="$1"; data="$2"; instrument="$3"; rows="$4"; n="${5:-13}"; rounds="${6:-5}"
program="$build/retrieve_land_aod_batch"
[ -x "$program" ] || { echo "$0: $program is not built" >&2; exit 1; }
work="$(mktemp -d /dev/shm/threads_vs_processes.XXXXXX)"
trap 'rm -rf "$work"' EXIT

# The N pieces, each with the header.
cp "$rows" "$work/all.csv"
head -n 1 "$rows" > "$work/header"
lines=$(($(wc -l < "$rows") - 1))
tail -n +2 "$rows" | split -d -a 3 -l $(((lines + n - 1) / n)) - "$work/body."
pieces=()
for b in "$work"/body.*; do
  cat "$work/header" "$b" > "$work/piece.${b##*.}.csv"
  rm "$b"
  pieces+=("$work/piece.${b##*.}")
done

now() { date +%s.%N; }
# Each run's wall-clock seconds, its outputs of the round before removed
# untimed (replacing them would free their pages inside the run).
threaded() {
  rm -f "$work/all.out.csv"
  local t0 t1
  t0=$(now)
  "$program" -q --instrument "$instrument" --data "$data" --threads "$n" \
    -o "$work/all.out.csv" "$work/all.csv"
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}
separate() {
  rm -f "$work"/piece.*.out.csv
  local t0 t1 pids=() p pid
  t0=$(now)
  for p in "${pieces[@]}"; do
    "$program" -q --instrument "$instrument" --data "$data" --threads 1 \
      -o "$p.out.csv" "$p.csv" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  t1=$(now)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# The two in turn, which one first alternating from round to round.
ratios=() threads_s=() processes_s=()
for r in $(seq 1 "$rounds"); do
  if [ $((r % 2)) -eq 1 ]; then
    a=$(threaded); b=$(separate)
  else
    b=$(separate); a=$(threaded)
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", b / a }')
  echo "round $r: $n threads $a s, $n processes $b s, ratio $ratio"
  ratios+=("$ratio")
  threads_s+=("$a")
  processes_s+=("$b")
done
printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ v[NR] = $1 } END { m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
                            printf "median ratio (processes / threads): %.3f\n", m }'
# On a shared machine the fastest of each is the least disturbed.
best() { printf '%s\n' "$@" | sort -n | head -n 1; }
awk -v a="$(best "${threads_s[@]}")" -v b="$(best "${processes_s[@]}")" -v n="$n" \
  'BEGIN { printf "fastest: %d threads %.3f s, %d processes %.3f s, ratio %.3f\n", n, a, n, b, b / a }'
