// Cost of the per-tick text work of a shell run over the kept output of a command
// (the session keeps at most 3 MiB: the first 1 MiB and the last 2 MiB).
#include <benchmark/benchmark.h>

#include <string>

#include "shell/output.h"

namespace {

constexpr size_t kKeptBytes = size_t{3} << 20;
constexpr std::string_view kMark = "BOTEND1734567890123456789";
constexpr std::string_view kCommand = "seq 1 2000000";
constexpr std::string_view kEchoed = "seq 1 2000000 ; printf '\\n%s:%s\\n' 'BOTEND1734567890123456789' \"$?\"";

std::string SeqOutput() {
  std::string out;
  for (int i = 1; out.size() < kKeptBytes; ++i) out += std::to_string(i) + "\n";
  return out;
}

std::string ColouredOutput() {
  std::string out;
  for (int i = 1; out.size() < kKeptBytes; ++i) out += "\x1b[32m" + std::to_string(i) + "\x1b[0m\r\n";
  return out;
}

// Hostile input: unterminated operating-system commands back to back.
std::string UnterminatedOsc() {
  std::string out;
  while (out.size() < kKeptBytes) out += "\x1b]0;";
  return out;
}

void BM_Normalize(benchmark::State& state, std::string (*make)()) {
  const std::string raw = make();
  for (auto _ : state) benchmark::DoNotOptimize(qmt::normalizeTerminalOutput(raw));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

void BM_Display(benchmark::State& state, std::string (*make)()) {
  const std::string raw = qmt::normalizeTerminalOutput(make());
  for (auto _ : state) benchmark::DoNotOptimize(qmt::snapshotDisplayOutput(raw, kCommand, kMark, kEchoed));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

BENCHMARK_CAPTURE(BM_Normalize, seq, SeqOutput)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Normalize, coloured, ColouredOutput)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Normalize, unterminated_osc, UnterminatedOsc)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Display, seq, SeqOutput)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Display, coloured, ColouredOutput)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Display, unterminated_osc, UnterminatedOsc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
