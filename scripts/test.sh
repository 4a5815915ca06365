#!/usr/bin/env bash
# Sets up the machine, builds the Debug build (AddressSanitizer and UBSan) and runs
# every test: unit tests and integration tests against real peers on loopback.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh debug
jobs=$(nproc)
ctest --test-dir build/debug --output-on-failure -j "$jobs" --timeout 300
