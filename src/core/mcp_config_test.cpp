// Tool servers in config.json: secrets sealed in the file and masked in answers, the
// checks on a server's fields, the switches, and the common mcpServers form.
#include "core/mcp_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_helpers.h"

namespace qmt {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using nlohmann::json;
using testing::ReadFileText;
using testing::TempDir;

class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitConfig(dir_.path())); }
  std::string FileText() { return ReadFileText(dir_.path() / "data/config/config.json"); }
  TempDir dir_;
};

McpServerConfig Stdio(std::string name) {
  McpServerConfig s;
  s.name = std::move(name);
  s.command = "npx";
  s.args = {"-y", "some-server"};
  s.env = {{"API_TOKEN", "tok-0123456789abcdef-secret"}};
  return s;
}

TEST_F(McpConfigTest, SecretsAreSealedInTheFileAndMaskedInAnswers) {
  auto server = Stdio("github");
  server.env["SHORT"] = "abc";
  ASSERT_TRUE(SaveMcpServer("", server));
  McpServerConfig web;
  web.name = "web";
  web.url = "https://mcp.example.com/mcp";
  web.headers = {{"Authorization", "Bearer abcdefghijklmnopqrstuvwxyz"}};
  ASSERT_TRUE(SaveMcpServer("", web));

  std::string file = FileText();
  EXPECT_THAT(file, Not(HasSubstr("tok-0123456789abcdef-secret")));
  EXPECT_THAT(file, Not(HasSubstr("Bearer abc")));
  EXPECT_THAT(file, HasSubstr("\"API_TOKEN\": \"enc:"));

  // Read back from the file: the secrets open again.
  ASSERT_TRUE(InitConfig(dir_.path()));
  auto c = Snapshot();
  ASSERT_EQ(c.mcpServers.size(), 2u);
  EXPECT_EQ(c.mcpServers[0].env.at("API_TOKEN"), "tok-0123456789abcdef-secret");
  EXPECT_EQ(c.mcpServers[1].headers.at("Authorization"), "Bearer abcdefghijklmnopqrstuvwxyz");

  json shown = McpServerPublic(c.mcpServers[0]);
  EXPECT_EQ(shown["env"]["API_TOKEN"], "tok-****cret");
  EXPECT_EQ(shown["env"]["SHORT"], "****");
  EXPECT_EQ(shown["type"], "stdio");
  EXPECT_EQ(McpServerPublic(c.mcpServers[1])["headers"]["Authorization"], "Bear****wxyz");
  EXPECT_THAT(ExportMcpServersJson(c.mcpServers).dump(), Not(HasSubstr("secret")));

  // Saved again with the masked values as shown: the secrets stay; a new value wins.
  auto edited = c.mcpServers[0];
  edited.env = {{"API_TOKEN", "tok-****cret"}, {"SHORT", "new-value"}};
  ASSERT_TRUE(SaveMcpServer("github", edited));
  auto after = Snapshot().mcpServers[0];
  EXPECT_EQ(after.env.at("API_TOKEN"), "tok-0123456789abcdef-secret");
  EXPECT_EQ(after.env.at("SHORT"), "new-value");
}

TEST_F(McpConfigTest, BadServersAreRefusedAndChangeNothing) {
  ASSERT_TRUE(SaveMcpServer("", Stdio("first")));
  std::string before = FileText();
  struct Case {
    const char* what;
    std::function<void(McpServerConfig&)> edit;
    const char* original;
    const char* errorHas;
  };
  const Case cases[] = {
      {"no name", [](McpServerConfig& s) { s.name = "  "; }, "", "名称不能为空"},
      {"bad name", [](McpServerConfig& s) { s.name = "a b/c"; }, "", "只能包含"},
      {"taken", [](McpServerConfig&) {}, "", "已存在"},
      {"neither", [](McpServerConfig& s) { s.name = "x"; s.command.clear(); }, "", "二选一"},
      {"both", [](McpServerConfig& s) { s.name = "x"; s.url = "http://h/mcp"; }, "", "二选一"},
      {"ftp", [](McpServerConfig& s) { s.name = "x"; s.command.clear(); s.url = "ftp://h/"; }, "", "http/https"},
      {"bad env", [](McpServerConfig& s) { s.name = "x"; s.env = {{"A=B", "v"}}; }, "", "环境变量名"},
      {"missing", [](McpServerConfig& s) { s.name = "x"; }, "nobody", "没有名为 nobody"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = Stdio("first");
    c.edit(s);
    auto r = SaveMcpServer(c.original, s);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.errorHas));
  }
  EXPECT_EQ(FileText(), before);
  EXPECT_TRUE(DeleteMcpServer("nobody").error().Is(ErrorCode::kNotFound));
}

TEST_F(McpConfigTest, SwitchesAndRemoval) {
  ASSERT_TRUE(SaveMcpServer("", Stdio("fs")));
  ASSERT_TRUE(SetMcpServerEnabled("fs", false));
  ASSERT_TRUE(SetMcpServerTrusted("fs", true));
  ASSERT_TRUE(SetMcpToolEnabled("fs", "write_file", false));
  ASSERT_TRUE(SetMcpToolEnabled("fs", "move_file", false));
  ASSERT_TRUE(SetMcpToolEnabled("fs", "write_file", false));  // twice: still once
  ASSERT_TRUE(SetMcpToolEnabled("fs", "move_file", true));
  auto s = Snapshot().mcpServers.at(0);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.trusted);
  EXPECT_EQ(s.disabledTools, std::vector<std::string>{"write_file"});
  ASSERT_TRUE(DeleteMcpServer("fs"));
  EXPECT_TRUE(Snapshot().mcpServers.empty());
  EXPECT_THAT(FileText(), Not(HasSubstr("mcp_servers")));
}

TEST_F(McpConfigTest, CommonFormImportsAndExports) {
  json pasted = json::parse(R"({"mcpServers": {
    "everything": {"command": "npx", "args": ["-y", "@modelcontextprotocol/server-everything"], "env": {"TOKEN": "abcdefghijklmnopqrstu", "PORT": 8080}},
    "remote": {"type": "http", "url": "https://example.com/mcp", "headers": {"X-Key": "k"}, "disabled": true}
  }})");
  auto servers = ParseMcpServersJson(pasted);
  ASSERT_TRUE(servers) << servers.error().message();
  ASSERT_EQ(servers->size(), 2u);
  EXPECT_EQ((*servers)[0].env.at("PORT"), "8080");
  EXPECT_FALSE((*servers)[1].enabled);

  // An existing server of the same name keeps its switches; the rest is replaced.
  ASSERT_TRUE(SaveMcpServer("", Stdio("everything")));
  ASSERT_TRUE(SetMcpServerTrusted("everything", true));
  ASSERT_TRUE(ImportMcpServers(*servers));
  auto c = Snapshot();
  ASSERT_EQ(c.mcpServers.size(), 2u);
  EXPECT_TRUE(c.mcpServers[0].trusted);
  EXPECT_EQ(c.mcpServers[0].args.back(), "@modelcontextprotocol/server-everything");

  json out = ExportMcpServersJson(c.mcpServers);
  EXPECT_EQ(out["mcpServers"]["everything"]["env"]["TOKEN"], "abcd****rstu");
  EXPECT_EQ(out["mcpServers"]["remote"], (json{{"url", "https://example.com/mcp"}, {"headers", {{"X-Key", "****"}}}, {"disabled", true}}));
  // The exported form reads back as the same servers (secrets aside).
  auto again = ParseMcpServersJson(out);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].args, c.mcpServers[0].args);

  for (const char* bad : {R"({"mcpServers": []})", R"({"mcpServers": {}})", R"({"mcpServers": {"x": {"args": ["a"]}}})",
                          R"({"mcpServers": {"x": {"command": "a", "args": [1]}}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseMcpServersJson(json::parse(bad)));
  }
}

}  // namespace
}  // namespace qmt
