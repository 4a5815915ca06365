#pragma once
// The reference MCP test server (@modelcontextprotocol/server-everything, installed in
// tests/mcp by the set-up of a test build) in its Streamable HTTP mode, on a free
// loopback port, with a working folder and a home of its own; stopped with its process
// group when the object goes.
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "platform/process.h"
#include "temp_dir.h"

namespace qmt::testing {

class McpHttpEverything {
 public:
  // Starts the server and waits (up to a minute) until it listens.
  static Result<std::unique_ptr<McpHttpEverything>> Start();
  ~McpHttpEverything();
  McpHttpEverything(const McpHttpEverything&) = delete;
  McpHttpEverything& operator=(const McpHttpEverything&) = delete;

  // "http://127.0.0.1:PORT/mcp"
  std::string Url() const;

 private:
  McpHttpEverything() = default;

  TempDir dir_;  // working folder; "home" inside it is the server's HOME
  int port_ = 0;
  platform::PipedChild child_;
  std::thread drain_;  // reads the server's output so its pipe never fills
};

}  // namespace qmt::testing
