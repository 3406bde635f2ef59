#!/usr/bin/env bash
# Installs what is missing, configures and builds everything into build/ (or $BUILD_DIR).
# With QUIET=1 the build prints only on failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { [ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build"; } >"$log" 2>&1 ||
   ! cmake --build "$build" -j"$(nproc)" -- --no-print-directory >>"$log" 2>&1; then
  cat "$log" >&2
  echo "build failed" >&2
  exit 1
fi
[ "${QUIET:-0}" = 1 ] || tail -n 3 "$log"
