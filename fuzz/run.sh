#!/usr/bin/env bash
# Runs every fuzz target of a TEVARO_FUZZ build for FUZZ_SECONDS each (default 60), FUZZ_JOBS
# targets at a time (default 1). Each starts from its seed corpus (fuzz/corpus/<name>, never
# written) plus what earlier runs found (<build>/fuzz/found/<name>). A crash, leak, time-out,
# out-of-memory or sanitizer report fails the run, and the reproducer's path is printed.
# FUZZ_TARGETS="a b" runs only those; FUZZ_ARGS adds libFuzzer flags to every run.
# Usage: fuzz/run.sh <build dir>
set -uo pipefail
build=${1:?usage: fuzz/run.sh <build dir>}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-1}
manifest=$build/fuzz/targets.tsv
[ -f "$manifest" ] || { echo "no $manifest: configure with -DTEVARO_FUZZ=ON" >&2; exit 2; }
logs=$build/fuzz/logs
mkdir -p "$logs"

run_one() {
  local name=$1 program=$2 seeds=$3 dict=$4 args=$5
  local found=$build/fuzz/found/$name artifacts=$build/fuzz/artifacts/$name/ log=$logs/$name.log
  mkdir -p "$found" "$artifacts"
  local flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
               -artifact_prefix="$artifacts")
  [ "$dict" != - ] && flags+=(-dict="$dict")
  # shellcheck disable=SC2206
  flags+=($args ${FUZZ_ARGS:-})
  local start=$SECONDS
  echo running >"$logs/$name.status"
  "$program" "${flags[@]}" "$found" "$seeds" >"$log" 2>&1
  local rc=$? elapsed=$((SECONDS - start))
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  echo "$rc" >"$logs/$name.status"
  if [ $rc -eq 0 ]; then
    printf '%-26s ok    %5ss %12s runs\n' "$name" "$elapsed" "${runs:-?}"
    return 0
  fi
  local reproducer
  reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -1)
  printf '%-26s FAIL  %5ss %12s runs\n' "$name" "$elapsed" "${runs:-?}"
  grep -m1 -E 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log" | sed 's/^/    /'
  echo "    reproducer: ${reproducer:-none written, see $log}"
  echo "    log: $log"
  echo "    replay: $program $reproducer"
  return 1
}

ran=()
while IFS=$'\t' read -r name program seeds dict args; do
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  ran+=("$name")
  run_one "$name" "$program" "$seeds" "$dict" "$args" &
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
done <"$manifest"
wait
[ ${#ran[@]} -gt 0 ] || { echo "no fuzz target matches FUZZ_TARGETS=${FUZZ_TARGETS:-}" >&2; exit 2; }
failed=0
for name in "${ran[@]}"; do
  [ "$(cat "$logs/$name.status")" = 0 ] || failed=1
done
exit $failed
