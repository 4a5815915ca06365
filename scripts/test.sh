#!/usr/bin/env bash
# Sets up the machine, builds the Debug build (AddressSanitizer and UBSan) and runs
# every test: unit tests and integration tests against real peers on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
# Each stage says how long it took, so a slow run shows where its time went.
stage() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  echo "test.sh: $name took $(( SECONDS - start )) s"
}
stage set-up+build scripts/setup.sh debug
jobs=$(nproc)
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
stage ctest ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300
# The fuzz targets (scripts/fuzz.sh), about a minute in all, at least 5 s each.
fuzz_targets=(tests/fuzz/*_fuzz.cpp)
per_target=$(( 60 / ${#fuzz_targets[@]} ))
[ "$per_target" -ge 5 ] || per_target=5
stage fuzz scripts/fuzz.sh "$per_target"
# The Debian package from the Release build (the program alone, no tests), installed,
# started as a fresh user and removed again.
stage package scripts/package_test.sh
# The Windows cross build (its libraries cached outside the clone) and its tests under Wine.
stage windows scripts/build-windows.sh
