// Shell session figures: the round trip of `true` through one bash session against a
// fresh `bash -c` process per command, and a command printing two million lines
// (wall time, peak memory of the program above idle, slowest tick of the run), and
// the threads and memory of 100 idle sessions.
//
//   build/<dir>/shell_bench [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.h"
#include "proc_status.h"
#include "shell/kinds.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99, mean;
};

Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  double sum = 0;
  for (double x : v) sum += x;
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], sum / v.size()};
}

using qmt::bench::StatusKiB;

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  qmt::SetShellTimingsSource([] { return qmt::ShellTimings{120, 3}; });
  auto started = qmt::StartUserShell(qmt::BuiltinBashTerminal());
  if (!started) {
    std::fprintf(stderr, "cannot start bash: %s\n", started.error().message().c_str());
    return 1;
  }
  auto& shell = started->shell;

  // Warm up both paths.
  for (int i = 0; i < 20; ++i) (void)shell->Run("true", nullptr);

  std::vector<double> session;
  session.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    qmt::RunResult r = shell->Run("true", nullptr);
    session.push_back(Ms(Clock::now() - t0));
    if (!r.ok()) {
      std::fprintf(stderr, "run failed: %s\n", r.error->message().c_str());
      return 1;
    }
  }
  std::vector<double> fresh;
  fresh.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    qmt::platform::SpawnOptions o;
    o.argv = {"bash", "-c", "true"};
    auto child = qmt::platform::SpawnPiped(o);
    if (!child) return 1;
    child->stdinWrite.Reset();
    std::array<char, 256> buf;
    while (true) {
      auto n = qmt::platform::ReadSome(child->stdoutRead.get(), buf);
      if (!n || *n == 0) break;
    }
    (void)child->process.Wait();
    fresh.push_back(Ms(Clock::now() - t0));
  }
  Stats s = Summarise(session), f = Summarise(fresh);
  std::printf("round trip of `true`, %d runs\n", rounds);
  std::printf("  session:   median %.3f ms  p99 %.3f ms  mean %.3f ms\n", s.median, s.p99, s.mean);
  std::printf("  bash -c:   median %.3f ms  p99 %.3f ms  mean %.3f ms\n", f.median, f.p99, f.mean);
  std::printf("  ratio (bash -c / session): median %.1fx  mean %.1fx\n", f.median / s.median, f.mean / s.mean);

  // Peak memory: reset the high-water mark, then measure above the idle level.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long idleKiB = StatusKiB("VmRSS:");
  auto t0 = Clock::now();
  qmt::RunResult big = shell->Run("seq 1 2000000", nullptr);
  double wall = Ms(Clock::now() - t0);
  long peakKiB = StatusKiB("VmHWM:");
  auto* core = dynamic_cast<qmt::ShellSession*>(shell.get());
  std::printf("seq 1 2000000 through the session\n");
  std::printf("  wall %.1f ms, exit %d, transcript %zu bytes\n", wall, big.exitCode, big.transcript.size());
  std::printf("  peak RSS %.1f MiB above idle (idle %.1f MiB)\n", (peakKiB - idleKiB) / 1024.0, idleKiB / 1024.0);
  if (core) {
    auto stats = core->lastRunStats();
    std::printf("  slowest wake-up %.3f ms, slowest tick %.3f ms, ticks %d\n", stats.slowestWakeMs,
                stats.slowestTickMs, stats.ticks);
  }
  (void)shell->Close();

  // What an idle session costs the program: threads and resident memory of 100 live
  // bash sessions, each having run one command, above the level without them (the
  // bash processes themselves are not counted).
  constexpr int kIdle = 100;
  const long threadsBefore = StatusKiB("Threads:"), rssBefore = StatusKiB("VmRSS:");
  std::vector<qmt::StartedShell> idle;
  for (int i = 0; i < kIdle; ++i) {
    auto one = qmt::StartUserShell(qmt::BuiltinBashTerminal());
    if (!one || !one->shell->Run("true", nullptr).ok()) return 1;
    idle.push_back(std::move(*one));
  }
  const long threadsWith = StatusKiB("Threads:"), rssWith = StatusKiB("VmRSS:");
  std::printf("%d idle sessions: %.2f threads and %.1f KiB resident each (program side)\n", kIdle,
              double(threadsWith - threadsBefore) / kIdle, double(rssWith - rssBefore) / kIdle);
  for (auto& one : idle) (void)one.shell->Close();
  return big.ok() ? 0 : 1;
}
