// Interactive terminal figures, each against a bare pseudo-terminal doing the same work
// in the same run:
//   - keystroke echo: one byte typed through the WebSocket into a raw-mode `cat` on the
//     terminal and its echo back at the client (median, p99), against writing the byte
//     to a bare pty master and reading the echo from it;
//   - throughput: `cat` of a 200 MB file through the terminal to a WebSocket client,
//     against `cat` of the same file into a bare pty read by a loop, with the peak
//     memory of the process (server and client) above its idle level.
//
//   build/<dir>/terminal_bench [keystrokes] [megabytes]
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "http/server.h"
#include "platform/pty.h"
#include "proc_status.h"
#include "support/temp_dir.h"
#include "support/test_server.h"
#include "support/ws_client.h"
#include "term/terminals.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

using qmt::bench::StatusKiB;

// The highest resident size seen while it runs (sampled every 5 ms).
class RssSampler {
 public:
  RssSampler() : thread_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), StatusKiB("VmRSS:"));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  long Stop() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// A program that echoes every byte itself, at once (no line discipline in between).
constexpr const char* kRawCat = "stty raw -echo; echo RE''ADY; exec cat";

std::unique_ptr<qmt::platform::PtyProcess> BarePty(std::vector<std::string> argv) {
  qmt::platform::PtyProcessOptions o;
  o.argv = std::move(argv);
  o.columns = 120;
  o.rows = 32;
  auto p = qmt::platform::PtyProcess::Start(o);
  if (!p) {
    std::fprintf(stderr, "pty: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  return std::move(*p);
}

// Reads a bare pty until `want` has arrived.
bool ReadBareUntil(qmt::platform::PtyProcess& p, std::string_view want, std::string& seen) {
  std::array<char, 32768> buf;
  while (seen.find(want) == std::string::npos) {
    auto n = p.Read(buf);
    if (!n || *n == 0) return false;
    seen.append(buf.data(), *n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int keystrokes = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t megabytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200;
  qmt::testing::TempDir dir;
  // bash without the machine's start-up files.
  fs::create_directories(dir.path() / "data/config");
  std::ofstream(dir.path() / "data/config/config.json") << R"({"user_terminals": [
      {"name": "bash", "executable": "/bin/bash", "args": ["--norc", "--noprofile"], "type_name": "bash"}]})";
  if (!qmt::InitConfig(dir.path())) return 1;
  qmt::http::ServerOptions options;
  options.frontEnd = false;
  qmt::testing::TestServer server(options);
  auto& terminals = qmt::term::Terminals();

  // ---- keystroke echo ----
  if (auto st = terminals.Connect("echo", "bash", -1, ""); !st) {
    std::fprintf(stderr, "connect: %s\n", st.error().message().c_str());
    return 1;
  }
  qmt::testing::WsClient ws;
  if (!ws.Open(server.port(), "/api/shell/pty/ws?task_id=echo")) {
    std::fprintf(stderr, "websocket: %s\n", ws.error().c_str());
    return 1;
  }
  ws.KeepOutputTail(64);
  ws.SendText(std::string(kRawCat) + "\r");
  if (!ws.ReadUntil("READY", std::chrono::seconds(20))) return 1;
  std::vector<double> echo;
  for (int i = 0; i < keystrokes; ++i) {
    char key = static_cast<char>('a' + i % 26);
    size_t before = ws.received();
    auto t0 = Clock::now();
    ws.SendBinary(std::string_view(&key, 1));
    while (ws.received() == before) {
      if (!ws.Read()) return 1;
    }
    echo.push_back(Ms(Clock::now() - t0) * 1000);
  }
  auto bare = BarePty({"sh", "-c", kRawCat});
  std::string seen;
  if (!ReadBareUntil(*bare, "READY", seen)) return 1;
  std::vector<double> bareEcho;
  std::array<char, 64> small;
  for (int i = 0; i < keystrokes; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = Clock::now();
    (void)bare->Write(std::string_view(&key, 1));
    if (!bare->Read(small)) return 1;
    bareEcho.push_back(Ms(Clock::now() - t0) * 1000);
  }
  bare->Close();
  Stats e = Summarise(echo), b = Summarise(bareEcho);
  std::printf("keystroke echo, %d keys (raw-mode cat on the terminal)\n", keystrokes);
  std::printf("  through the WebSocket: median %.0f us  p99 %.0f us\n", e.median, e.p99);
  std::printf("  bare pty:              median %.0f us  p99 %.0f us\n", b.median, b.p99);

  // ---- throughput ----
  fs::path file = dir.path() / "big.txt";
  {
    std::ofstream out(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 100; ++i) line += static_cast<char>('!' + (i * 7) % 90);
    line += '\n';
    for (size_t written = 0; written < megabytes * 1000000; written += line.size()) out << line;
  }
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;

  // Bare pty first (it warms the page cache for both).
  auto cat = BarePty({"cat", file.string()});
  std::array<char, 32768> buf;
  size_t bareBytes = 0, bareReads = 0;
  auto t0 = Clock::now();
  for (;;) {
    auto n = cat->Read(buf);
    if (!n || *n == 0) break;
    bareBytes += *n;
    ++bareReads;
  }
  double bareMs = Ms(Clock::now() - t0);
  cat->Close();

  if (auto st = terminals.Connect("cat", "bash", -1, ""); !st) return 1;
  qmt::testing::WsClient big;
  if (!big.Open(server.port(), "/api/shell/pty/ws?task_id=cat")) return 1;
  big.KeepOutputTail(64);
  big.SendText("echo RE''ADY\r");
  if (!big.ReadUntil("READY", std::chrono::seconds(20))) return 1;
  long idleKiB = StatusKiB("VmRSS:");
  RssSampler sampler;
  size_t start = big.received();
  t0 = Clock::now();
  big.SendText("cat " + file.string() + "; echo DO''NE\r");
  if (!big.ReadUntil("DONE", std::chrono::minutes(10))) return 1;
  double wsMs = Ms(Clock::now() - t0);
  long peakKiB = sampler.Stop();
  size_t wsBytes = big.received() - start;
  std::printf("cat of a %.0f MB file\n", mb);
  std::printf("  through the terminal and WebSocket: %.0f MB/s (%.0f ms, %zu bytes received)\n", wsBytes / 1e3 / wsMs,
              wsMs, wsBytes);
  std::printf("  bare pty read loop:                 %.0f MB/s (%.0f ms, %zu bytes, %.0f bytes a read)\n",
              bareBytes / 1e3 / bareMs, bareMs, bareBytes, static_cast<double>(bareBytes) / bareReads);
  std::printf("  ratio (terminal time / bare time): %.2fx\n", wsMs / bareMs);
  std::printf("  peak RSS %.1f MiB above idle (idle %.1f MiB)\n", (peakKiB - idleKiB) / 1024.0, idleKiB / 1024.0);
  ws.Close();
  big.Close();
  terminals.CloseAll();
  return 0;
}
