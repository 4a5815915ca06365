// One tool-calling round trip through the chat-completions client against the fake
// provider, which answers at once: from the call to the decoded answer.
//
//   BM_ToolRoundTrip     askOpenAIAgentWithConfig: body built from a 6-entry
//                        conversation and 5 tools, POST, answer decoded into
//                        LLMAnswer.
//   BM_CancelLatency     a call the provider never answers, cancelled: the time from
//                        the token firing to the call's return.
//   BM_RawHTTPBaseline   the same request bytes POSTed with the bare HTTP client and
//                        the answer left undecoded: the provider's own time plus
//                        transport. The client's overhead is the difference.
//
// Run with --benchmark_repetitions=N (bench/run.sh passes 20) for medians.
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/http_client.h"
#include "core/model_capabilities.h"
#include "llm/openai_internal.h"
#include "llm/provider_http.h"
#include "support/fake_provider.h"

namespace {

using nlohmann::json;
using qmt::testing::FakeProvider;
namespace fake = qmt::testing::fake;

struct Fixture {
  std::unique_ptr<FakeProvider> server;
  qmt::LLMProviderConfig provider;
  std::vector<qmt::LLMMessage> conversation;
  std::vector<json> tools;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmt-llm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data()) || !qmt::InitConfig(tmpl) || !qmt::InitModelCapabilities()) std::abort();
    auto started = FakeProvider::Start();
    if (!started) std::abort();
    server = std::move(*started);
    server->SetDefault("/v1/chat/completions",
                       fake::ToolCallAnswer({{"call_1", "run_command", R"({"command":"ls -la /tmp"})"},
                                             {"call_2", "read_file", R"({"path":"/etc/hostname"})"}},
                                            "", {1200, 40}));
    provider.providerId = "bench";
    provider.baseUrl = server->BaseURL();
    provider.apiKey = "sk-bench-0123456789";
    provider.enabled = true;
    auto add = [&](std::string role, std::string content) {
      qmt::LLMMessage r;
      r.Role = std::move(role);
      r.Content = std::move(content);
      conversation.push_back(std::move(r));
    };
    add("system", std::string(2000, 's'));
    add("user", "list the files in /tmp and show the host name");
    qmt::LLMMessage a;
    a.Role = "assistant";
    qmt::LLMToolCall c;
    c.ID = "call_0";
    c.Type = "function";
    c.Function.Name = "run_command";
    c.Function.Arguments = R"({"command":"pwd"})";
    a.ToolCalls.push_back(c);
    conversation.push_back(a);
    qmt::LLMMessage t;
    t.Role = "tool";
    t.ToolCallID = "call_0";
    t.ToolName = "run_command";
    t.Content = "/home/user\n[Finished] Exit Code: 0";
    conversation.push_back(t);
    add("assistant", "Now listing.");
    add("user", "go on");
    for (int i = 0; i < 5; ++i) {
      tools.push_back({{"type", "function"},
                       {"function",
                        {{"name", "tool_" + std::to_string(i)},
                         {"description", std::string(200, 'd')},
                         {"parameters",
                          {{"type", "object"},
                           {"properties", {{"command", {{"type", "string"}, {"description", "the command"}}}}},
                           {"required", {"command"}}}}}}});
    }
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_ToolRoundTrip(benchmark::State& state) {
  Fixture& f = fx();
  for (auto _ : state) {
    auto r = qmt::askOpenAIAgentWithConfig(nullptr, f.provider, "gpt-4o", f.conversation, false, f.tools);
    if (!r || r->Message.ToolCalls.size() != 2) {
      state.SkipWithError("round trip failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ToolRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawHTTPBaseline(benchmark::State& state) {
  Fixture& f = fx();
  qmt::HttpRequest req;
  req.method = "POST";
  req.url = f.provider.baseUrl + "/chat/completions";
  req.body = qmt::buildChatRequestBody(f.provider, "gpt-4o", f.conversation, f.tools).dump();
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + f.provider.apiKey}};
  for (auto _ : state) {
    auto r = qmt::HTTPClient(qmt::kModelCallTimeout, false).Do(req);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RawHTTPBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The client's own work without the network: body building and encoding, answer
// decoding and conversion.
void BM_ClientWorkOnly(benchmark::State& state) {
  Fixture& f = fx();
  const std::string answer = fake::ToolCallAnswer({{"call_1", "run_command", R"({"command":"ls -la /tmp"})"},
                                                   {"call_2", "read_file", R"({"path":"/etc/hostname"})"}},
                                                  "", {1200, 40})
                                 .body;
  for (auto _ : state) {
    json body = qmt::buildChatRequestBody(f.provider, "gpt-4o", f.conversation, f.tools);
    qmt::applyLLMCallAdaptations(&f.provider, "gpt-4o", &body, false);
    std::string bytes = body.dump();
    auto decoded = qmt::DecodeOpenAIChatResponse(answer);
    auto r = qmt::openAIResponseToLLMFormat("gpt-4o", *decoded);
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ClientWorkOnly)->Unit(benchmark::kMicrosecond);

// How long a call in flight takes to return once its token fires (the provider never
// answers): the time from Cancel to the call's return.
void BM_CancelLatency(benchmark::State& state) {
  Fixture& f = fx();
  for (auto _ : state) {
    f.server->OnChat(fake::Hold());
    const std::size_t before = f.server->RequestCount();
    auto token = qmt::CancelToken::Create();
    std::chrono::steady_clock::time_point fired;
    std::thread canceller([&] {
      f.server->WaitForRequests(before + 1);
      fired = std::chrono::steady_clock::now();
      token->Cancel();
    });
    auto r = qmt::askOpenAIAgentWithConfig(token.get(), f.provider, "gpt-4o", f.conversation, false, f.tools);
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (r) {
      state.SkipWithError("call was not cancelled");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - fired).count());
  }
}
BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
