#!/usr/bin/env bash
# Runs every fuzz target of a build directory configured with -DAOD_FUZZ=ON
# for a while, starting from the seed corpora under fuzz/corpus/.
#
#   fuzz/run_fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]
#
# New inputs go to BUILD_DIR/fuzz/corpus/<target> (the committed seeds are
# only read); an input that crashes, breaks a property, leaks, runs out of
# memory or takes longer than 10 s is saved under
# BUILD_DIR/fuzz/artifacts/<target>/ and makes the script fail.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS_PER_TARGET] [TARGET...]}"
seconds="${2:-30}"
shift $(( $# >= 2 ? 2 : 1 ))
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for d in "$here"/corpus/*/; do targets+=("$(basename "$d")"); done
fi

failed=()
for t in "${targets[@]}"; do
  exe="$build/fuzz/$t"
  [ -x "$exe" ] || { echo "run_fuzzers: $exe is not built" >&2; exit 1; }
  work="$build/fuzz/corpus/$t"
  artifacts="$build/fuzz/artifacts/$t/"
  mkdir -p "$work" "$artifacts"
  echo "== $t: ${seconds} s"
  if ! "$exe" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
       -print_final_stats=1 -artifact_prefix="$artifacts" \
       "$work" "$here/corpus/$t" > "$build/fuzz/$t.log" 2>&1; then
    tail -n 60 "$build/fuzz/$t.log" >&2
    failed+=("$t")
  else
    grep -E '^(stat::number_of_executed_units|stat::new_units_added)' "$build/fuzz/$t.log" || true
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "run_fuzzers: findings in: ${failed[*]} (inputs under $build/fuzz/artifacts/)" >&2
  exit 1
fi
