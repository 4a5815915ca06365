#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz/*_fuzz.cpp) with clang, AddressSanitizer and
# UBSan in build/fuzz, then runs each for the given seconds (default 60).
#
#   scripts/fuzz.sh          60 s per target
#   scripts/fuzz.sh 600      a longer search
#   scripts/fuzz.sh 5 multipart_fuzz json_request_fuzz    only these targets
#
# Each run starts from the committed seeds in tests/fuzz/corpus/<name>/ and from what
# earlier local runs found (build/fuzz/corpus/<name>/). A crash, leak, time-out or
# undefined behaviour stops that target, leaves its input in build/fuzz/crashes/ and
# makes the script fail; commit such an input to the target's seed corpus once fixed,
# so every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cxx=${QMT_FUZZ_CXX:-clang++}
cc=${QMT_FUZZ_CC:-clang}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S tests/fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  "${launcher[@]}" >/dev/null
cmake --build build/fuzz -j "${QMT_FUZZ_JOBS:-4}"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p build/fuzz/crashes
failed=()
for t in "${targets[@]}"; do
  name=${t%_fuzz}
  seeds=tests/fuzz/corpus/$name
  work=build/fuzz/corpus/$name
  mkdir -p "$work" "$seeds"
  echo "fuzz: $t for ${seconds}s"
  if ! build/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 -close_fd_mask=1 \
      -print_final_stats=1 -artifact_prefix=build/fuzz/crashes/"$name"- "$work" "$seeds" \
      >build/fuzz/"$name".log 2>&1; then
    failed+=("$t")
    tail -n 60 build/fuzz/"$name".log
  else
    grep -E "^stat::number_of_executed_units|^stat::new_units_added" build/fuzz/"$name".log | tr '\n' ' '
    echo
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in build/fuzz/crashes/)" >&2
  exit 1
fi
