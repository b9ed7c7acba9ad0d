#!/usr/bin/env bash
# Runs the benchmarks of a build directory under one private Xvfb display and session bus (the
# same set-up as the end-to-end tests): first the shell side by side with the floor programs,
# then the in-process bench_* programs.
#   bench/run-bench.sh [BUILD_DIR]     (default: build)
# TEVARO_BENCH_ROUNDS sets the rounds of the side-by-side run (default 3); GSK_RENDERER, when
# set, is passed to every program alike.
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
if [ ! -x "$build/bench_shell" ] || [ ! -x "$build/floor_webkit" ]; then
  echo "run-bench: bench_shell or floor_webkit missing in $build (build them first)" >&2
  exit 1
fi
echo "== bench_shell (side by side with the floor)"
"$build/bench_shell" || status=1
for program in "$build"/bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue
  [ "$(basename "$program")" = bench_shell ] && continue
  echo "== $(basename "$program")"
  "$program" || status=1
done
exit "$status"
