// A tool call to a stdio tool server, from the model's tool call to the tool message:
// server-everything's echo through the agent's row for it (the hub, the client, the
// child's pipes and back), 1,000 calls one after another. bench/mcp_sdk_bench.mjs makes
// the same calls with the SDK's own client in Node; bench/run.sh prints both.
// Usage: mcp_bench <repository root>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "agent/tools/mcp_tools.h"
#include "mcp/hub.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mcp_bench <repository root>\n");
    return 2;
  }
  const std::string root = argv[1];
  qmt::McpServerConfig server;
  server.name = "everything";
  server.command = root + "/tests/mcp/node_modules/.bin/mcp-server-everything";
  server.args = {"stdio"};
  server.trusted = true;
  qmt::mcp::Hub hub;
  qmt::mcp::SetProcessHub(&hub);
  hub.Apply({server});
  if (!hub.WaitSettled("everything", std::chrono::seconds(60)) || !hub.FindTool("everything__echo")) {
    std::fprintf(stderr, "server-everything did not connect\n");
    return 1;
  }
  auto row = qmt::McpToolRow("everything__echo");
  auto token = qmt::CancelToken::Create();
  qmt::ToolContext ctx;
  ctx.token = token.get();
  ctx.callId = "c1";
  const std::string args = R"({"message":"hello"})";
  for (int i = 0; i < 100; ++i) row->handler(ctx, args);  // warm-up (the server's JIT too)
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    auto start = Clock::now();
    auto out = row->handler(ctx, args);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (out.content != "Echo: hello") {
      std::fprintf(stderr, "unexpected result: %s\n", out.content.c_str());
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("quillmate echo over stdio: median %.3f ms, p99 %.3f ms\n", ms[ms.size() / 2], ms[ms.size() * 99 / 100]);
  hub.Stop();
  qmt::mcp::SetProcessHub(nullptr);
  return 0;
}
