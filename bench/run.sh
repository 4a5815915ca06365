#!/usr/bin/env bash
# Runs every benchmark in one go (Release build in build/bench) and prints the figures
# that bench/README.md reports. Usage: bench/run.sh [seconds per wrk run, default 10]
# The tools it compares against beyond the product's set-up: bench/setup.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQMT_BENCH=ON -DQMT_TESTS=ON >/dev/null
cmake --build "$build" --target shell_bench shell_output_bench llm_bench agent_bench manual_bench server_bench browser_bench desktop_bench file_tools_bench terminal_bench checkpoint_bench mcp_bench qmt >/dev/null
cd "$build"

echo "== shell sessions: true x1000 in one bash session vs fresh bash -c; seq 1 2000000"
bench/shell_bench
echo "== shell output normalisation and display on the kept 3 MiB"
bench/shell_output_bench 2>/dev/null | grep -E "^BM_"
echo "== chat-completions client: tool round trip vs bare HTTP, cancel latency"
bench/llm_bench --benchmark_repetitions=20 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "_median"
echo "== agent: per step, history rebuild (100,000 messages), ask-mode relay"
bench/agent_bench 2>/dev/null | grep -E "_median"
echo "== manual commands through the API: true vs bash -c, seq 1 2000000 vs seq"
bench/manual_bench
echo "== controlled browser: CDP round trip vs a bare WebSocket, page Markdown, viewport screenshot"
bench/browser_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true 2>/dev/null | grep -E "_median"
echo "== desktop window: first answer with and without the toolkit, first page drawn, memory vs Chromium"
bench/desktop_bench 5
echo "== file tools and calculator: search_files vs rg and grep -rn over 20,000 files and 2.2 GB; calculate"
bench/file_tools_bench
echo "== terminals: keystroke echo, cat of 200 MB, each against a bare pty"
bench/terminal_bench
echo "== checkpoints: a 10,000-file git work tree into the shadow repository vs git add -A && git commit"
bench/checkpoint_bench
echo "== tool servers: server-everything's echo over stdio, the agent's row vs the SDK's own client"
bench/mcp_bench "$root" 2>/dev/null
node "$root/bench/mcp_sdk_bench.mjs" "$root" 2>/dev/null
echo "== start to first answer, empty and set-up folder"
"$root/bench/startup_run.sh" "$build/qmt"
echo "== server"
"$root/bench/server_run.sh" "${1:-10}"
echo "== front end: size (gzip), time to an interactive task page, 2,000-message task"
node "$root/bench/frontend_bench.mjs" "$build/qmt"
