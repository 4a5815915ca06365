#!/usr/bin/env bash
# Start to first answer: the program started in an empty folder, then again in the
# folder its first start set up, until GET / on 127.0.0.1:7005 answers its first byte.
# Each start runs in a network namespace of its own (unshare -rn, so the port is its
# own and nothing reaches the network), without a display; the time is taken inside
# the namespace, from just before exec to the first byte read (bash's /dev/tcp, so
# polling forks nothing). Runs interleaved, then min / median / max.
# Usage: bench/startup_run.sh path/to/qmt [runs, default 9]
set -euo pipefail
qmt="$(realpath "$1")"
runs="${2:-9}"
one() {  # folder → milliseconds to the first answer
  unshare -rn bash -c '
    ip link set lo up
    cd "$1"
    start=$(date +%s%N)
    env -u DISPLAY -u WAYLAND_DISPLAY HOME="$1" "$2" >/dev/null 2>&1 &
    pid=$!
    until exec 3<>/dev/tcp/127.0.0.1/7005; do :; done 2>/dev/null
    printf "GET / HTTP/1.1\r\nHost: 127.0.0.1:7005\r\nConnection: close\r\n\r\n" >&3
    IFS= read -r -n 1 _ <&3
    end=$(date +%s%N)
    kill -TERM $pid; wait $pid 2>/dev/null || true
    echo $(( (end - start) / 1000 ))' _ "$1" "$qmt"
}
empty=() setup=()
for ((i = 0; i < runs; i++)); do
  dir="$(mktemp -d)"
  empty+=("$(one "$dir")")
  setup+=("$(one "$dir")")
  rm -rf "$dir"
done
report() {  # label, microseconds...
  local label="$1"; shift
  sorted=($(printf '%s\n' "$@" | sort -n))
  n=${#sorted[@]}
  printf '%s: %.1f / %.1f / %.1f ms (min / median / max of %d)\n' "$label" \
    "$(bc -l <<<"${sorted[0]}/1000")" "$(bc -l <<<"${sorted[n/2]}/1000")" "$(bc -l <<<"${sorted[n-1]}/1000")" "$n"
}
report "start to first answer, empty folder" "${empty[@]}"
report "start to first answer, folder set up" "${setup[@]}"
