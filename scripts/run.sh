#!/usr/bin/env bash
# Sets up the machine, builds the Release build and starts Quillmate in the current
# folder (its data/ folder is created there). Arguments are passed to the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" release
exec "$root/build/release/qmt" "$@"
