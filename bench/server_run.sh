#!/usr/bin/env bash
# Server figures: wrk against GET /api/nothing and POST /api/project/list (100
# projects) at 64 connections, set against the handlers' own work measured without
# sockets; push fan-out (100 clients x 10,000 messages); RSS of the idle program.
# Usage: bench/server_run.sh [seconds per wrk run, default 10]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
secs=${1:-10}
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMT_BENCH=ON -DQMT_TESTS=ON >/dev/null
cmake --build "$build" --target server_bench qmt >/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null || echo 17005)
fifo=$(mktemp -u); mkfifo "$fifo"
"$build/bench/server_bench" serve "$port" <"$fifo" >"$fifo.out" &
pid=$!
exec 7>"$fifo"  # holds the server's standard input open
for _ in $(seq 100); do grep -q ready "$fifo.out" 2>/dev/null && break; sleep 0.1; done

grep -E 'VmRSS' "/proc/$pid/status" | sed 's/^/server_bench idle (route table, SQLite, 100 projects): /'
lua=$(mktemp --suffix=.lua)
echo 'wrk.method = "POST"; wrk.body = "{}"; wrk.headers["Content-Type"] = "application/json"' >"$lua"
echo "== wrk GET /api/nothing, 64 connections, ${secs}s"
wrk -t4 -c64 -d"${secs}s" --latency "http://127.0.0.1:$port/api/nothing" | grep -E "Requests/sec|50%|99%|Non-2xx"
echo "== wrk GET /api/nothing, 1 connection (the server's own latency), ${secs}s"
wrk -t1 -c1 -d"${secs}s" --latency "http://127.0.0.1:$port/api/nothing" | grep -E "Requests/sec|50%|99%"
echo "== wrk POST /api/project/list (100 projects), 64 connections, ${secs}s"
wrk -t4 -c64 -d"${secs}s" --latency -s "$lua" "http://127.0.0.1:$port/api/project/list" | grep -E "Requests/sec|50%|99%|Non-2xx"
grep -E 'VmRSS' "/proc/$pid/status" | sed 's/^/server_bench after load: /'
exec 7>&-
wait "$pid" || true
rm -f "$fifo" "$fifo.out" "$lua"

echo "== handlers' own work (no sockets)"
"$build/bench/server_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E "^BM_"

echo "== push fan-out"
"$build/bench/server_bench" fanout
"$build/bench/server_bench" fanout-stuck
"$build/bench/server_bench" fanout-wide

echo "== idle RSS of qmt"
# As root the program runs in a network namespace of its own (its own loopback), so
# port 7005 is free whatever else runs on this machine.
tmp=$(mktemp -d)
ns=()
[ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null && ns=(unshare -n)
(cd "$tmp" && "${ns[@]}" sh -c 'ip link set lo up 2>/dev/null || true; "$1" >out.log 2>&1 & p=$!; sleep 4
  if kill -0 "$p" 2>/dev/null; then grep VmRSS "/proc/$p/status" | sed "s/^/qmt idle: /"; kill -TERM "$p"; wait "$p"
  else echo "qmt did not stay up: $(cat out.log)"; fi' sh "$build/qmt")
rm -rf "$tmp"
