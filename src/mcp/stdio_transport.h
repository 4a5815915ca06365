#pragma once
// An MCP server that is a child of this program, speaking newline-delimited JSON-RPC
// on its standard input and output. The child runs in a process group of its own and
// is registered with the child guard, so it (and whatever it started) ends with the
// program however that ends; Close ends the group at once.
//
// Reading: one thread splits standard output into lines of at most maxMessageBytes (a
// longer line ends the connection: nothing is buffered without bound); a line that is
// not JSON is reported to onLog and skipped. Another thread passes standard error to
// onLog line by line (long lines cut). Writing: one writer thread writes the messages
// in the order Send queued them, never under a lock; Send waits for its own message
// with its deadline and the token, so a child that stops reading holds no caller.
// Close joins the reader threads: call it from any thread but a handler's.
#include <memory>
#include <string>
#include <vector>

#include "mcp/transport.h"

namespace qmt::mcp {

struct StdioTransportOptions {
  std::string command;                // a bare name is looked up on PATH
  std::vector<std::string> args;
  std::vector<std::string> env;       // "NAME=value", over the program's environment
  std::string cwd;                    // empty: the program's default child folder
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;
  // How long Close waits for the child to leave after closing its input and asking
  // it to end (SIGTERM) before it kills the group.
  std::chrono::milliseconds closeGrace{1000};
};

std::unique_ptr<Transport> MakeStdioTransport(StdioTransportOptions options);

}  // namespace qmt::mcp
