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
# Every program the suite starts makes its temporary files in a folder of this run's
# own, removed when the run ends, so a run leaves nothing behind in /tmp (the tests' own
# folders, Chrome's singleton folders, D-Bus and Wine sockets). It is open to every user
# like /tmp, since the package test runs the installed program as a user of its own.
run_tmp=$(mktemp -d /tmp/qmt-suite.XXXXXX)
chmod 1777 "$run_tmp"
trap 'rm -rf "$run_tmp"' EXIT
export TMPDIR=$run_tmp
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
