#!/usr/bin/env bash
# Runs every bench_* program of a build directory, one after the other, under a private Xvfb
# display and session bus (the same set-up as the end-to-end tests).
#   bench/run-bench.sh [BUILD_DIR]     (default: build)
set -u

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build}"
if [ ! -d "$build" ]; then
  echo "run-bench: no build directory $build" >&2
  exit 1
fi
build="$(cd "$build" && pwd)"

if [ -z "${TEVARO_BENCH_UNDER_DISPLAY:-}" ]; then
  TEVARO_BENCH_UNDER_DISPLAY=1 exec "$here/../tests/e2e/run-e2e.sh" "$0" "$build"
fi

status=0
found=0
for program in "$build"/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  found=1
  echo "== $(basename "$program")"
  "$program" || status=1
done
if [ "$found" -eq 0 ]; then
  echo "run-bench: no bench_* programs in $build (build them first)" >&2
  exit 1
fi
exit "$status"
