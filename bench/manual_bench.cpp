// A manual command through the API, as the page runs it: POST /api/shell/run, then the
// "manual_result" event on the push channel, over loopback against the product's
// server (route table, SQLite, a real bash session).
//
//   true:  the round trip of `true`, interleaved with spawning `bash -c true` from the
//          same client (the baseline a shell session is meant to beat), N rounds each.
//   seq:   `seq 1 2000000` through the API against `seq 1 2000000` read from a pipe by
//          this process, and the peak memory growth of the process during the runs.
//   10 MB, 100 MB: lines of `yes` cut by `head -c` through the API against the same
//          command's output read from a pipe.
//
//   build/<dir>/bench/manual_bench [rounds]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agent/bot_registry.h"
#include "core/config.h"
#include "core/database.h"
#include "core/uuid.h"
#include "http/push.h"
#include "http/routes.h"
#include "http/server.h"
#include "platform/fd.h"
#include "platform/process.h"
#include "shell/shell.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p99;
};
Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

qmt::platform::UniqueFd Connect(unsigned short port) {
  qmt::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One kept-alive connection for the POSTs: each answer is read whole (Content-Length).
class ApiClient {
 public:
  explicit ApiClient(unsigned short port) : port_(port), fd_(Connect(port)) {}
  std::string Post(const std::string& path, const std::string& body) {
    std::string req = fmt::format(
        "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        path, port_, body.size(), body);
    if (::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) std::abort();
    for (;;) {
      auto head = buf_.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = buf_.find("Content-Length: ");
        size_t len = std::stoul(buf_.substr(cl + 16));
        if (buf_.size() >= head + 4 + len) {
          std::string out = buf_.substr(head + 4, len);
          buf_.erase(0, head + 4 + len);
          return out;
        }
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
      if (n <= 0) std::abort();
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  unsigned short port_;
  qmt::platform::UniqueFd fd_;
  std::string buf_;
};

// The push channel: counts "manual_result" events as they arrive.
class PushCounter {
 public:
  explicit PushCounter(unsigned short port) : fd_(Connect(port)) {
    std::string req = fmt::format("GET /api/push?client_id=bench-{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n",
                                  qmt::NewUUID(), port);
    (void)::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL);
    thread_ = std::thread([this] { run(); });
  }
  ~PushCounter() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Waits until `n` results have arrived.
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return results_ >= n; });
  }
  size_t results() {
    std::lock_guard lock(mu_);
    return results_;
  }

 private:
  void run() {
    static constexpr std::string_view kMark = "\"msg_type\":\"manual_result\"";
    std::string tail;
    std::vector<char> tmp(1 << 16);
    for (;;) {
      ssize_t n = ::recv(fd_.get(), tmp.data(), tmp.size(), 0);
      if (n <= 0) return;
      tail.append(tmp.data(), static_cast<size_t>(n));
      size_t found = 0;
      for (size_t pos = tail.find(kMark); pos != std::string::npos; pos = tail.find(kMark, pos + 1)) ++found;
      // Keep only what could hold the start of a mark split by the read.
      if (tail.size() > kMark.size()) tail.erase(0, tail.size() - kMark.size());
      if (found) {
        std::lock_guard lock(mu_);
        results_ += found;
        cv_.notify_all();
      }
    }
  }
  qmt::platform::UniqueFd fd_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t results_ = 0;  // guarded by mu_
};

// Spawns `argv` with piped streams and reads its output to the end; the bytes read.
size_t SpawnAndDrain(std::vector<std::string> argv) {
  qmt::platform::SpawnOptions o;
  o.argv = std::move(argv);
  auto child = qmt::platform::SpawnPiped(o);
  if (!child) std::abort();
  child->stdinWrite.Reset();
  std::vector<char> buf(1 << 16);
  size_t total = 0;
  for (;;) {
    auto n = qmt::platform::ReadSome(child->stdoutRead.get(), buf);
    if (!n || *n == 0) break;
    total += *n;
  }
  (void)child->process.Wait();
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path dir = base / ("qmt-manual-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::current_path(dir);
  (void)qmt::InitConfig(dir);
  qmt::SetShellTimingsSource([] { return qmt::ShellTimings{120, 3}; });
  auto db = qmt::OpenSqliteDatabase((dir / "ai.sqlite3").string());
  if (!db || !(*db)->AutoMigrate()) return 1;
  qmt::InstallDatabaseForTesting(*db);

  qmt::http::ServerOptions opts;
  opts.port = 0;
  opts.frontEnd = false;
  auto server = qmt::http::Server::Listen(opts);
  if (!server) return 1;
  qmt::http::RegisterRouteTable((*server)->router());
  std::thread serving([&] { (*server)->Serve(); });
  const unsigned short port = (*server)->port();

  PushCounter push(port);
  while (qmt::http::PushClientCount() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ApiClient api(port);
  const std::string task = qmt::NewUUID();
  std::string connected = api.Post("/api/shell/connect", nlohmann::json{{"shell", {{"type", "bash"}}},
                                                                        {"task_id", task},
                                                                        {"project_id", "bench"}}
                                                             .dump());
  if (connected.find("\"shell\"") == std::string::npos) {
    std::fprintf(stderr, "connect failed: %s\n", connected.c_str());
    return 1;
  }
  size_t expected = 0;
  auto runManual = [&](const std::string& command) {
    std::string answer = api.Post("/api/shell/run", nlohmann::json{{"task_id", task}, {"command", command}}.dump());
    if (answer != "{}") {
      std::fprintf(stderr, "run refused: %s\n", answer.c_str());
      std::abort();
    }
    push.WaitFor(++expected);
  };

  for (int i = 0; i < 50; ++i) {  // warm up both paths
    runManual("true");
    SpawnAndDrain({"bash", "-c", "true"});
  }
  std::vector<double> manual, spawn;
  manual.reserve(rounds);
  spawn.reserve(rounds);
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    runManual("true");
    manual.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    SpawnAndDrain({"bash", "-c", "true"});
    spawn.push_back(Ms(Clock::now() - t0));
  }
  Stats m = Summarise(manual), s = Summarise(spawn);
  std::printf("manual `true` through the API (POST /api/shell/run to its push event), %d rounds, interleaved\n",
              rounds);
  std::printf("  API:       median %.3f ms  p99 %.3f ms\n", m.median, m.p99);
  std::printf("  bash -c:   median %.3f ms  p99 %.3f ms\n", s.median, s.p99);
  std::printf("  ratio (bash -c / API): median %.1fx\n", s.median / m.median);

  // seq: the API against seq itself, interleaved, peak memory above the level before.
  constexpr int kSeqRuns = 5;
  std::vector<double> viaApi, direct;
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long beforeKiB = StatusKiB("VmRSS:");
  for (int i = 0; i < kSeqRuns; ++i) {
    auto t0 = Clock::now();
    runManual("seq 1 2000000");
    viaApi.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    SpawnAndDrain({"seq", "1", "2000000"});
    direct.push_back(Ms(Clock::now() - t0));
  }
  long peakKiB = StatusKiB("VmHWM:");
  Stats a = Summarise(viaApi), d = Summarise(direct);
  std::printf("seq 1 2000000, %d runs each, interleaved\n", kSeqRuns);
  std::printf("  API:       median %.1f ms\n", a.median);
  std::printf("  seq alone: median %.1f ms\n", d.median);
  std::printf("  ratio (API / seq): %.1fx; peak RSS %.1f MiB above the level before (%.1f MiB)\n",
              a.median / d.median, (peakKiB - beforeKiB) / 1024.0, beforeKiB / 1024.0);

  // 10 MB and 100 MB of lines through the API against the same command read from a
  // pipe; three rounds of three interleaved runs, each round's medians.
  for (const long megabytes : {10L, 100L}) {
    const std::string command = fmt::format("yes 'a line of command output, forty bytes' | head -c {}", megabytes * 1000000);
    std::vector<double> apiRounds, pipeRounds, ratios;
    for (int round = 0; round < 3; ++round) {
      std::vector<double> api, pipe;
      for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        runManual(command);
        api.push_back(Ms(Clock::now() - t0));
        t0 = Clock::now();
        SpawnAndDrain({"bash", "-c", command});
        pipe.push_back(Ms(Clock::now() - t0));
      }
      apiRounds.push_back(Summarise(api).median);
      pipeRounds.push_back(Summarise(pipe).median);
      ratios.push_back(apiRounds.back() / pipeRounds.back());
    }
    auto range = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return fmt::format("{:.1f} / {:.1f} / {:.1f}", v[0], v[1], v[2]);
    };
    std::printf("%ld MB of output (min / median / max of 3 rounds)\n", megabytes);
    std::printf("  API:       %s ms\n", range(apiRounds).c_str());
    std::printf("  pipe:      %s ms\n", range(pipeRounds).c_str());
    std::printf("  ratio (API / pipe): %s (goal: at most 1.5)\n", range(ratios).c_str());
  }

  qmt::CloseAllBots();
  (*server)->Stop();
  serving.join();
  qmt::InstallDatabaseForTesting(nullptr);
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
