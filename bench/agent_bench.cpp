// Agent benchmarks:
//  BM_AgentStep / BM_ProviderCall / BM_ShellTrue: a task-mode run of N steps against
//    the fake provider (answering at once with run_command "true") in a real bash
//    session, and the two parts it is made of measured alone; the agent's own
//    overhead per step (storing, pushing, history rebuild, bookkeeping) is
//    AgentStep - ProviderCall - ShellTrue.
//  BM_HistoryRebuild: loadTaskHistory for a task holding 100,000 stored messages.
//  BM_AskRelay: time from a streamed chunk leaving a provider to its push event
//    arriving at a push-channel client (both on loopback, so an upper bound of the
//    server's own relay time).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/bot_registry.h"
#include "agent/history.h"
#include "core/config.h"
#include "core/database.h"
#include "core/http_client.h"
#include "core/uuid.h"
#include "http/push.h"
#include "http/routes.h"
#include "http/server.h"
#include "llm/openai_client.h"
#include "shell/kinds.h"
#include "support/fake_provider.h"

namespace qmt {
namespace {

namespace fs = std::filesystem;
using qmt::testing::FakeProvider;
namespace fake = qmt::testing::fake;

// Both the MaxSteps given to each BM_AgentStep run and the amount added to its step count, so the
// counted steps follow the limit the runs were given.
constexpr int kStepsPerRun = 20;

// A working folder under /dev/shm (so the database is not bound by disk syncs), the
// configuration, a SQLite database and the fake provider as "p1".
struct World {
  fs::path dir;
  std::shared_ptr<Database> db;
  std::unique_ptr<FakeProvider> fake;
  std::string projectId = NewUUID();
  std::string taskId = NewUUID();

  World() {
    fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    // The process id keeps two benchmarks running at once out of each other's folder; the
    // remove_all below clears what an earlier process with the same id may have left.
    dir = base / ("qmt-agent-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    (void)InitConfig(dir);
    db = *OpenSqliteDatabase((dir / "ai.sqlite3").string());
    (void)db->AutoMigrate();
    InstallDatabaseForTesting(db);
    // Started before the configuration is written, because p1's base URL is read from the running
    // instance.
    fake = std::move(*FakeProvider::Start());
    (void)UpdateConfig([&](Config& c) -> Status {
      LLMProviderConfig p;
      p.providerId = "p1";
      p.baseUrl = fake->BaseURL();
      p.apiKey = "k";
      p.enabled = true;
      // Replaces the whole list, so p1 is the only provider until BM_AskRelay appends its own.
      c.llmList = {p};
      return {};
    });
    ProjectRecord project;
    project.ProjectID = projectId;
    project.Title = "bench";
    (void)db->CreateProject(project);
    TaskRecord task;
    task.TaskID = taskId;
    task.ProjectID = projectId;
    (void)db->CreateTask(task);
  }
  // Bots are closed first, while the database and the provider they use still exist; the folder
  // goes last. The error_code overload reports a failed removal without throwing out of the
  // destructor.
  ~World() {
    CloseAllBots();
    InstallDatabaseForTesting(nullptr);
    fake.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  // Built on the first call and kept until the program exits, so all benchmarks and repetitions
  // share one database and provider, and the setup stays outside the timed loops.
  static World w;
  return w;
}

void BM_AgentStep(benchmark::State& state) {
  auto& w = world();
  // BM_ProviderCall sets the same default itself, so either benchmark also works when a filter
  // selects it alone.
  w.fake->SetDefault("/v1/chat/completions",
                     fake::ToolCallAnswer({{"c", "run_command", R"({"command":"true"})"}}));
  auto started = StartUserShell(BuiltinBashTerminal());
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  std::string taskId = NewUUID();
  std::mutex mu;
  std::condition_variable cv;
  int64_t done = 0;  // guarded by mu
  // The callback holds mu, cv and done by reference, so they are declared before the bot, and the
  // bot is closed before the function returns.
  auto bot = startBot(w.projectId, taskId, std::move(started->shell), -1, [&, taskId](const TaskMessageRecord& r) {
    // Pushed before the run is counted as done, so the push of the final record still falls inside
    // the timed iteration.
    http::SendTaskMessageSse(taskId, &r);
    // The wait below takes each Done record as the end of one run; a second one from the same run
    // would let a later iteration finish early.
    if (!r.Done) return;
    std::lock_guard lock(mu);
    ++done;
    cv.notify_all();
  });
  int64_t steps = 0, runs = 0;
  for (auto _ : state) {
    // Each run starts a fresh context so the history stays the size of one run.
    InputMessage in;
    in.ProviderID = "p1";
    in.Model = "fake-model";
    in.Prompt = "go";
    in.CleanContext = true;
    in.MaxSteps = kStepsPerRun;
    (void)bot->SendInput(std::move(in));
    ++runs;
    std::unique_lock lock(mu);
    // Comparing counters means a run that ends before the wait begins is not missed: in the third
    // iteration runs is 3, and the wait returns at once if done is already 3.
    cv.wait(lock, [&] { return done >= runs; });
    steps += kStepsPerRun;
  }
  state.counters["us_per_step"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  bot->Close();
}

void BM_ProviderCall(benchmark::State& state) {
  auto& w = world();
  w.fake->SetDefault("/v1/chat/completions",
                     fake::ToolCallAnswer({{"c", "run_command", R"({"command":"true"})"}}));
  // The request stays at these two messages and an empty tool list in every iteration, so its size
  // does not grow as a bot's history does.
  std::vector<LLMMessage> conversation(2);
  conversation[0].Role = "system";
  conversation[0].Content = "s";
  conversation[1].Role = "user";
  conversation[1].Content = "go";
  std::vector<nlohmann::json> tools;
  for (auto _ : state) benchmark::DoNotOptimize(AskAgent(nullptr, "p1", "fake-model", conversation, tools, false));
}

void BM_ShellTrue(benchmark::State& state) {
  // One session serves the whole loop, so starting bash is not part of the measured time.
  auto started = StartUserShell(BuiltinBashTerminal());
  if (!started) {
    state.SkipWithError(started.error().message().c_str());
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(started->shell->Run("true", nullptr));
  (void)started->shell->Close();
}

void BM_HistoryRebuild(benchmark::State& state) {
  auto& w = world();
  // The library may call this function several times, to settle the iteration count and for each
  // repetition. The static flag and task id make the 100,000 inserts happen once, and later calls
  // read the same task.
  static bool filled = false;
  static std::string taskId = NewUUID();
  if (!filled) {
    for (int i = 0; i < 100000; ++i) {
      TaskMessageRecord r;
      r.TaskID = taskId;
      r.ProjectID = w.projectId;
      r.MsgType = i % 2 ? "result" : "user";
      r.Content = "message " + std::to_string(i);
      // True for i = 0, 5000, ... 95000, which gives 20 context starts, the last one followed by
      // 4,999 more messages.
      r.IsNewContext = i % 5000 == 0;
      r.AiMeta = AiMeta{.Role = i % 2 ? "assistant" : "user", .Model = "m"};
      (void)w.db->InsertTaskMessage(r);
    }
    filled = true;
  }
  size_t n = 0;
  for (auto _ : state) n = loadTaskHistory(taskId).size();
  // Shows how many entries the rebuild returned, which need not be the number of messages stored.
  state.counters["entries"] = static_cast<double>(n);
}

// A provider that streams one chunk at a time on request of the benchmark loop.
class StepStreamServer {
 public:
  // Listens from construction on, so a client connecting before Accept() is called waits in the
  // backlog and is not refused.
  StepStreamServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zero-initialised, so the port is 0 and the kernel picks a free one; getsockname then reads
    // it back for port().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
  }
  ~StepStreamServer() {
    if (conn_ >= 0) ::close(conn_);
    ::close(fd_);
  }
  int port() const { return port_; }
  // Accepts the chat request and sends the stream's headers.
  void Accept() {
    // Blocks until a client connects, so the request must already have been set going from
    // elsewhere: BM_AskRelay calls SendInput first.
    conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[65536];
    std::string req;
    // The headers may arrive in several pieces, so reading goes on until their closing blank line.
    // The body is not interpreted, as the answer does not depend on it.
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    // With neither a length nor chunked encoding, the body lasts until the connection ends, which
    // Finish() brings about with its shutdown.
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    ::send(conn_, head.data(), head.size(), MSG_NOSIGNAL);
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the process.
  void Send(const std::string& text) { ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL); }
  void Finish() {
    Send("data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n");
    ::shutdown(conn_, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  int conn_ = -1;
  int port_ = 0;
};

// Each iteration sends one chunk and waits for its event: provider socket, bot, callback, push
// server, then the client thread, which wakes this one. Only one chunk is under way at a time, so
// the figure is latency and not throughput.
void BM_AskRelay(benchmark::State& state) {
  auto& w = world();
  StepStreamServer provider;
  (void)UpdateConfig([&](Config& c) -> Status {
    LLMProviderConfig p;
    p.providerId = "relay";
    p.baseUrl = "http://127.0.0.1:" + std::to_string(provider.port()) + "/v1";
    p.apiKey = "k";
    p.enabled = true;
    // Each repetition has a provider of its own: replace the earlier one.
    std::erase_if(c.llmList, [](const LLMProviderConfig& e) { return e.providerId == "relay"; });
    c.llmList.push_back(p);
    return {};
  });
  http::ServerOptions opts;
  opts.port = 0;
  opts.frontEnd = false;
  auto server = std::move(*http::Server::Listen(opts));
  http::RegisterRouteTable(server->router());
  std::thread serve([&] { server->Serve(); });

  std::string taskId = NewUUID();
  std::mutex mu;
  std::condition_variable cv;
  size_t received = 0;
  CancelTokenPtr cancel = CancelToken::Create();
  std::thread client([&] {
    HttpClient c = HTTPClient(std::chrono::minutes(30), false);
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/api/push?client_id=bench";
    // Lives outside the handler because a line may be split between two chunks, and the unfinished
    // part has to survive until the next call.
    LineSplitter lines;
    HttpClient::StreamHandlers h;
    h.onData = [&](std::string_view chunk) {
      return lines.Feed(chunk, [&](std::string_view line) {
        // Counts only streaming events, leaving other pushed records out. The match is on exact
        // text, so a space after the colon in the JSON would stop the count and leave the loop
        // waiting.
        if (line.starts_with("data:") && line.find("\"streaming\":true") != std::string_view::npos) {
          std::lock_guard lock(mu);
          ++received;
          cv.notify_all();
        }
        return true;
      });
    };
    c.Stream(req, h, cancel.get());
  });
  while (http::PushClientCount() == 0) std::this_thread::yield();

  // The bot starts only once a push client is registered; an event pushed before that could go
  // uncounted and the loop would wait for it forever.
  auto bot = EnsureChatBot(w.projectId, taskId, [taskId](const TaskMessageRecord& r) {
    if (r.MsgType == "error") fprintf(stderr, "ask relay: %s\n", r.Content.c_str());
    http::SendTaskMessageSse(taskId, &r);
  });
  InputMessage in;
  in.ProviderID = "relay";
  in.Model = "fake-model";
  in.Prompt = "hi";
  in.Mode = InputMode::kAsk;
  in.CleanContext = true;
  (void)bot->SendInput(std::move(in));
  provider.Accept();
  size_t sent = 0;
  for (auto _ : state) {
    provider.Send("data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n\n");
    ++sent;
    std::unique_lock lock(mu);
    // After the third send, sent is 3 and the wait ends when received reaches 3, so every chunk
    // must produce at least one streaming event.
    cv.wait(lock, [&] { return received >= sent; });
  }
  // The order matters: the stream ends so the ask can complete, the bot is stopped, then the push
  // client is cancelled before its join, and the server is stopped before the join of the thread
  // inside Serve(). Both threads use locals of this function, so they must be joined before it
  // returns.
  provider.Finish();
  bot->Close();
  bot->WaitStopped(std::chrono::seconds(5));
  cancel->Cancel();
  client.join();
  server->Stop();
  serve.join();
}

BENCHMARK(BM_ProviderCall)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ShellTrue)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// One iteration is a whole run of 20 steps, so divide by 20 before comparing with the two
// benchmarks above: 40 ms here would be 2,000 us per step.
BENCHMARK(BM_AgentStep)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_HistoryRebuild)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
// The fixed count avoids trial calls to find one, each of which would set up another server,
// client and bot. Three repetitions relay 6,000 chunks in total.
BENCHMARK(BM_AskRelay)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace qmt

BENCHMARK_MAIN();
