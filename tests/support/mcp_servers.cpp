/*
 * Builds the argument vectors for stdio server children from paths under the source tree; nothing
 * is started here.
 */
#include "mcp_servers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/find_executable.h"

namespace qmt::testing {
namespace {

const std::filesystem::path kSource = QMT_SOURCE_DIR;

// EXPECT_TRUE records a failure without ending the test, so the path comes back even when the file
// is missing.
std::string Installed(const std::string& bin) {
  auto path = kSource / "tests/mcp/node_modules/.bin" / bin;
  EXPECT_TRUE(std::filesystem::exists(path)) << path << " is missing: run npm ci --prefix tests/mcp";
  return path.string();
}

}  // namespace

std::string NodeProgram() {
  auto node = platform::FindExecutable("node");
  EXPECT_TRUE(node) << "node is not installed (scripts/setup.sh installs it)";
  return node ? *node : std::string("node");
}

std::vector<std::string> EverythingServerCommand() { return {Installed("mcp-server-everything"), "stdio"}; }

std::vector<std::string> FilesystemServerCommand(const std::string& folder) {
  return {Installed("mcp-server-filesystem"), folder};
}

std::vector<std::string> RogueServerCommand(std::vector<std::string> options) {
  std::vector<std::string> argv = {NodeProgram(), (kSource / "tests/support/mcp_rogue_server.mjs").string()};
  // Options go after the script path, so node passes them to the script instead of reading them as
  // its own.
  argv.insert(argv.end(), options.begin(), options.end());
  return argv;
}

}  // namespace qmt::testing
