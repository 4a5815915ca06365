#pragma once
// The MCP servers the tests start: the npm servers installed under tests/mcp (the
// set-up of a test build runs `npm ci --prefix tests/mcp`) and the misbehaving server
// of the tests' own. Each is a command line for a stdio child.
#include <string>
#include <vector>

namespace qmt::testing {

// node, found on PATH; the test fails with a clear message without it.
std::string NodeProgram();
// The command line of @modelcontextprotocol/server-everything over stdio.
std::vector<std::string> EverythingServerCommand();
// The command line of @modelcontextprotocol/server-filesystem serving `folder`.
std::vector<std::string> FilesystemServerCommand(const std::string& folder);
// The command line of tests/support/mcp_rogue_server.mjs with `options`.
std::vector<std::string> RogueServerCommand(std::vector<std::string> options = {});

}  // namespace qmt::testing
