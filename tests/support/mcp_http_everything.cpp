#include "mcp_http_everything.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "free_port.h"
#include "platform/environment.h"
#include "platform/find_executable.h"
#include "platform/self_path.h"

namespace qmt::testing {
namespace {

namespace fs = std::filesystem;

// tests/mcp/node_modules of the source tree the running test program was built in:
// build folders sit inside the tree, so it is found above the program.
Result<fs::path> EverythingScript() {
  auto dir = platform::ProgramDir();
  if (!dir) return Fail(dir.error());
  const fs::path relative = "tests/mcp/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  for (fs::path at = *dir; !at.empty(); at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at / relative, ec)) return at / relative;
    if (at == at.parent_path()) break;
  }
  return Fail("server-everything is not installed: run `npm ci --prefix tests/mcp` in the source tree");
}

}  // namespace

Result<std::unique_ptr<McpHttpEverything>> McpHttpEverything::Start() {
  auto script = EverythingScript();
  if (!script) return Fail(script.error());
  auto node = platform::FindExecutable("node");
  if (!node) return Fail(node.error());

  // The port was free a moment ago; another program may take it first, so a start
  // that does not come to listen is tried again on another port.
  Error last("server-everything did not start");
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<McpHttpEverything> server(new McpHttpEverything());
    auto port = FreeLoopbackPort();
    if (!port) return Fail(port.error());
    server->port_ = *port;
    const fs::path home = server->dir_.path() / "home";
    fs::create_directories(home);

    platform::SpawnOptions options;
    options.argv = {*node, script->string(), "streamableHttp"};
    options.env = platform::MergeEnvironment(
        platform::CurrentEnvironment(),
        {"HOME=" + home.string(), "PORT=" + std::to_string(*port), "NODE_ENV=test", "NO_UPDATE_NOTIFIER=1"},
        platform::EnvNamesIgnoreCase());
    options.workDir = server->dir_.path().string();
    auto child = platform::SpawnPiped(options);
    if (!child) return Fail(child.error());
    server->child_ = std::move(*child);

    // Its output until the line that says it listens (or its end).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string output;
    bool listening = false;
    const int fd = server->child_.stdoutRead.get();
    while (!listening) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      output.append(buffer, static_cast<size_t>(n));
      listening = output.find("listening on port") != std::string::npos;
    }
    if (!listening) {
      last = Error("server-everything did not come to listen; its output: " + output);
      continue;  // the destructor ends it
    }
    server->drain_ = std::thread([fd] {
      char buffer[4096];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    return server;
  }
  return Fail(last);
}

McpHttpEverything::~McpHttpEverything() {
  (void)child_.process.KillGroup();
  // The pipe reaches its end once the server's group is gone.
  if (drain_.joinable()) drain_.join();
}

std::string McpHttpEverything::Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

}  // namespace qmt::testing
