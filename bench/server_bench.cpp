// Server benchmarks.
//   server_bench serve PORT   the product's route table on 127.0.0.1:PORT over a fresh
//                             SQLite database holding 100 projects (for wrk); prints
//                             "ready" and serves until standard input closes
//   server_bench fanout       100 push clients, a burst of 10,000 task messages:
//                             order, losses and delivery latency from send to receipt
//   server_bench fanout-stuck the same with one more client that never reads
//   server_bench fanout-wide  1,000 push clients, one event at a time: delivery latency
//                             and the server's threads with the clients connected
//   server_bench              micro benchmarks of the handlers' own work (Google
//                             Benchmark), the baseline the wrk figures are set against
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/database.h"
#include "core/records.h"
#include "core/uuid.h"
#include "http/push.h"
#include "http/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "platform/fd.h"
#include "proc_status.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

fs::path makeTempCwd() {
  std::string tmpl = (fs::temp_directory_path() / "qmt-bench-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  fs::current_path(dir);
  return dir;
}

bool installDatabaseWithProjects(int projects) {
  auto db = qmt::OpenSqliteDatabase("data/db/ai.sqlite3");
  if (!db || !(*db)->AutoMigrate()) return false;
  for (int i = 0; i < projects; ++i) {
    qmt::ProjectRecord p;
    p.ProjectID = qmt::NewUUID();
    p.Title = fmt::format("project {}", i);
    p.Description = "a project of the benchmark";
    p.Requirements = "none";
    if (!(*db)->CreateProject(p)) return false;
  }
  qmt::InstallDatabaseForTesting(*db);
  return true;
}

int serve(unsigned short port) {
  fs::path dir = makeTempCwd();
  if (!installDatabaseWithProjects(100)) return 1;
  qmt::http::ServerOptions opts;
  opts.port = port;
  auto server = qmt::http::Server::Listen(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().message().c_str());
    return 1;
  }
  qmt::http::RegisterRouteTable((*server)->router());
  std::thread t([&] { (*server)->Serve(); });
  std::printf("ready %d\n", getpid());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  (*server)->Stop();
  t.join();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}

// The route table on a free loopback port without a database, served on a thread of
// its own until Finish.
class FanoutServer {
 public:
  bool Start() {
    qmt::http::ServerOptions opts;
    opts.port = 0;
    auto listening = qmt::http::Server::Listen(opts);
    if (!listening) return false;
    server_ = std::move(*listening);
    qmt::http::RegisterRouteTable(server_->router());
    serving_ = std::thread([this] { server_->Serve(); });
    return true;
  }
  unsigned short port() const { return server_->port(); }
  void Finish() {
    server_->Stop();
    serving_.join();
  }

 private:
  std::unique_ptr<qmt::http::Server> server_;
  std::thread serving_;
};

// One push stream on 127.0.0.1:port under `clientId`, its request sent; invalid on failure.
qmt::platform::UniqueFd openPushClient(unsigned short port, const std::string& clientId) {
  qmt::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  std::string req = fmt::format("GET /api/push?client_id={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", clientId, port);
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
  return fd;
}

// One push client reading its chunked stream on a thread of its own.
struct FanoutClient {
  qmt::platform::UniqueFd fd;
  std::vector<std::int64_t> latencies;  // ns
  std::int64_t expected = 0;            // next sequence number
  bool inOrder = true;
  std::thread reader;
};

// With `stuck`, one more client connects and never reads: the figures of the others
// must not change (it is disconnected instead of waited for).
int fanout(bool stuck) {
  constexpr int kClients = 100;
  constexpr int kMessages = 10000;
  fs::path dir = makeTempCwd();
  FanoutServer server;
  if (!server.Start()) return 1;
  const unsigned short port = server.port();

  std::vector<std::unique_ptr<FanoutClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = std::make_unique<FanoutClient>();
    c->fd = openPushClient(port, fmt::format("bench-{}", i));
    if (!c->fd) return 1;
    c->latencies.reserve(kMessages);
    FanoutClient* self = c.get();
    c->reader = std::thread([self] {
      std::string buf;
      char tmp[1 << 16];
      while (self->expected < kMessages) {
        ssize_t n = ::recv(self->fd.get(), tmp, sizeof tmp, 0);
        if (n <= 0) return;
        auto now = Clock::now().time_since_epoch().count();
        buf.append(tmp, static_cast<std::size_t>(n));
        // Each event's content is "<seq> <send time ns>".
        std::size_t pos = 0;
        for (;;) {
          std::size_t at = buf.find("\"content\":\"", pos);
          if (at == std::string::npos) break;
          std::size_t end = buf.find('"', at + 11);
          if (end == std::string::npos) break;
          std::string content = buf.substr(at + 11, end - at - 11);
          long long seq = 0, sent = 0;
          std::sscanf(content.c_str(), "%lld %lld", &seq, &sent);
          if (seq != self->expected) self->inOrder = false;
          self->expected = seq + 1;
          self->latencies.push_back(now - sent);
          pos = end;
        }
        buf.erase(0, pos);
      }
    });
    clients.push_back(std::move(c));
  }
  qmt::platform::UniqueFd stuckFd;
  if (stuck) {
    stuckFd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int small = 4096;  // a small receive buffer: it is full after a few events
    ::setsockopt(stuckFd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(stuckFd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::string req = fmt::format("GET /api/push?client_id=bench-stuck HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
    (void)::send(stuckFd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  }
  const std::size_t wanted = kClients + (stuck ? 1 : 0);
  while (qmt::http::PushClientCount() < wanted) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) {
    qmt::TaskMessageRecord m;
    m.TaskID = "bench-task";
    m.ProjectID = "bench";
    m.MsgType = "assistant";
    m.Content = fmt::format("{} {}", i, Clock::now().time_since_epoch().count());
    qmt::http::SendTaskMessageSse(m.TaskID, &m);
  }
  auto sendDone = Clock::now();
  for (auto& c : clients) c->reader.join();
  auto allDone = Clock::now();

  std::vector<std::int64_t> all;
  std::size_t received = 0;
  bool ordered = true;
  for (auto& c : clients) {
    received += c->latencies.size();
    ordered = ordered && c->inOrder && c->expected == kMessages;
    all.insert(all.end(), c->latencies.begin(), c->latencies.end());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * (all.size() - 1))] / 1e6; };
  std::printf("fanout%s clients=%d messages=%d received=%zu of %zu lost=%zu in_order=%s\n",
              stuck ? " (one more client never reads)" : "", kClients, kMessages, received,
              static_cast<std::size_t>(kClients) * kMessages, static_cast<std::size_t>(kClients) * kMessages - received,
              ordered ? "yes" : "NO");
  std::printf("fanout latency_ms median=%.3f p99=%.3f max=%.3f send_burst_ms=%.1f total_ms=%.1f\n", pct(0.5), pct(0.99),
              pct(1.0), std::chrono::duration<double, std::milli>(sendDone - start).count(),
              std::chrono::duration<double, std::milli>(allDone - start).count());
  for (auto& c : clients) ::shutdown(c->fd.get(), SHUT_RDWR);
  server.Finish();
  fs::current_path("/");
  fs::remove_all(dir);
  return received == static_cast<std::size_t>(kClients) * kMessages && ordered ? 0 : 1;
}

// The handlers' own work, without sockets: the baseline of the wrk figures.
qmt::http::Router& benchRouter() {
  static qmt::http::Router* r = [] {
    auto* router = new qmt::http::Router();
    qmt::http::RegisterRouteTable(*router);
    return router;
  }();
  return *r;
}

qmt::http::Response runRoute(const char* method, const char* path) {
  qmt::http::BeastRequest raw;
  raw.method_string(method);
  raw.target(path);
  qmt::http::Request req(std::move(raw), "");
  if (const auto* route = benchRouter().Match(req); route && route->handler) return route->handler(req);
  return qmt::http::Response::ApiNotFound(req.path());
}

void BM_HandlerApiNothing(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(runRoute("GET", "/api/nothing"));
}
BENCHMARK(BM_HandlerApiNothing);

void BM_HandlerProjectList100(benchmark::State& state) {
  static bool ready = [] {
    makeTempCwd();
    return installDatabaseWithProjects(100);
  }();
  if (!ready) {
    state.SkipWithError("database");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(runRoute("POST", "/api/project/list"));
}
BENCHMARK(BM_HandlerProjectList100);

}  // namespace

// 1,000 push clients, one event at a time: the time from the send to each client's
// receipt (median, p99, and the last client's), and the server's threads per client.
// Eight reader threads poll the clients' sockets, so a client is read as soon as its
// bytes arrive rather than after the others; between rounds they sleep.
int fanoutWide() {
  constexpr int kClients = 1000;
  constexpr int kRounds = 50;
  constexpr int kReaders = 8;
  fs::path dir = makeTempCwd();
  FanoutServer server;
  if (!server.Start()) return 1;
  const unsigned short port = server.port();
  const long threadsBefore = qmt::bench::StatusKiB("Threads:");

  std::vector<qmt::platform::UniqueFd> fds(kClients);
  for (int i = 0; i < kClients; ++i) {
    fds[i] = openPushClient(port, fmt::format("wide-{}", i));
    if (!fds[i]) return 1;
  }
  while (qmt::http::PushClientCount() < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long threadsWith = qmt::bench::StatusKiB("Threads:");

  // Each reader waits for round r's event ("\"n\":r}") on each of its clients.
  std::atomic<int> round{-1};
  std::atomic<int> done{0};
  std::vector<std::int64_t> latencies(static_cast<std::size_t>(kClients) * kRounds);
  std::atomic<std::int64_t> sentAt{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::vector<std::string> bufs(kClients);
      for (int k = 0; k < kRounds; ++k) {
        // Asleep until the round is sent: a reader that spins between rounds takes the
        // cores the server's loops need, and its time would be counted as theirs.
        for (int now = round.load(); now < k; now = round.load()) round.wait(now);
        const std::string want = fmt::format("\"n\":{}}}", k);
        std::vector<int> open;
        for (int i = r; i < kClients; i += kReaders) open.push_back(i);
        while (!open.empty()) {
          std::vector<pollfd> p;
          for (int i : open) p.push_back({fds[i].get(), POLLIN, 0});
          if (::poll(p.data(), p.size(), 30000) <= 0) return;
          const auto now = Clock::now().time_since_epoch().count();
          std::vector<int> still;
          for (std::size_t j = 0; j < p.size(); ++j) {
            int i = open[j];
            if (p[j].revents & POLLIN) {
              char tmp[4096];
              ssize_t n = ::recv(fds[i].get(), tmp, sizeof tmp, 0);
              if (n <= 0) return;
              bufs[i].append(tmp, static_cast<std::size_t>(n));
            }
            if (auto at = bufs[i].find(want); at != std::string::npos) {
              latencies[static_cast<std::size_t>(k) * kClients + i] = now - sentAt.load();
              bufs[i].erase(0, at + want.size());
            } else {
              still.push_back(i);
            }
          }
          open.swap(still);
        }
        ++done;
        done.notify_all();
      }
    });
  }
  std::vector<double> lastPerRound;
  for (int k = 0; k < kRounds; ++k) {
    sentAt = Clock::now().time_since_epoch().count();
    qmt::http::SendSseMessage("wide", {{"n", k}});
    round = k;
    round.notify_all();
    for (int now = done.load(); now < (k + 1) * kReaders; now = done.load()) done.wait(now);
    std::int64_t last = 0;
    for (int i = 0; i < kClients; ++i) last = std::max(last, latencies[static_cast<std::size_t>(k) * kClients + i]);
    lastPerRound.push_back(last / 1e6);
  }
  for (auto& t : readers) t.join();
  std::sort(latencies.begin(), latencies.end());
  std::sort(lastPerRound.begin(), lastPerRound.end());
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))] / 1e6; };
  std::printf("fanout-wide clients=%d rounds=%d latency_ms median=%.3f p99=%.3f last_client_median=%.3f "
              "server_threads_before=%ld with_clients=%ld\n",
              kClients, kRounds, pct(0.5), pct(0.99), lastPerRound[lastPerRound.size() / 2], threadsBefore,
              threadsWith);
  fds.clear();
  server.Finish();
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "serve") return serve(static_cast<unsigned short>(std::atoi(argv[2])));
  if (argc >= 2 && std::string(argv[1]) == "fanout") return fanout(false);
  if (argc >= 2 && std::string(argv[1]) == "fanout-stuck") return fanout(true);
  if (argc >= 2 && std::string(argv[1]) == "fanout-wide") return fanoutWide();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
