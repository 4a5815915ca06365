// The settings API against the real server, with the fake provider, a real PostgreSQL
// cluster and SQLite.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/database.h"
#include "core/http_client.h"
#include "http/routes.h"
#include "http/server.h"
#include "llm/testing_config.h"
#include "support/fake_provider.h"
#include "support/pg_cluster.h"
#include "support/test_server.h"

namespace qmt {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::FakeProvider;
using testing::TempConfigRoot;
using testing::TestServer;
namespace fake = testing::fake;

// Exercises the settings endpoints over HTTP on a server started for each test in a temporary root
// directory. A test posts JSON through Post, or raw text through Call where the body has to be
// malformed, and checks the answer, the live configuration or what reached the fake provider.
// Refusals also come with status 200, so the tests look at the "error" text. This key is what
// AddFakeProvider stores, and Call searches each answer for it, so a leak would fail in whatever
// test it shows up.
constexpr const char* kKey = "sk-live-0123456789abcdef";

// Holds the server under test and one fake model service. SetUp has a fixed order: the working
// directory first, then the database that is opened relative to it, then the server that uses
// both.
class SettingsAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chdir(root_.root().c_str()), 0);  // the SQLite default path is relative
    ASSERT_TRUE(InitDatabase());
    http::ServerOptions opts;
    opts.frontEnd = false;
    server_ = std::make_unique<TestServer>(opts);
    // Port 0 is taken as the sign that the server did not come up; without this stop the later
    // calls would fail with less clear messages.
    ASSERT_NE(server_->port(), 0) << "the server did not start";
    auto fp = FakeProvider::Start();
    ASSERT_TRUE(fp) << fp.error().message();
    fake_ = std::move(*fp);
  }
  void TearDown() override { server_.reset(); }  // stops the server and joins its thread

  // Calls the API; the answer must be status 200 with a JSON object, and never carry
  // a stored secret in the clear.
  json Call(const std::string& method, const std::string& path, const std::string& body = "{}") {
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    // Only POST sends a body and a content type; for GET the body argument is ignored.
    if (method == "POST") {
      req.body = body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    auto resp = HTTPClient(std::chrono::seconds(60), false).Do(req);
    EXPECT_TRUE(resp) << resp.error().message();
    // Without a response there is nothing to inspect, so the failure is recorded and a JSON null
    // goes back.
    if (!resp) return nullptr;
    EXPECT_EQ(resp->status, 200) << path << " " << resp->body;
    // These are the secrets the tests store: the provider key, the SSH password and the proxy
    // password. The raw text is searched, so it makes no difference under which field one would
    // appear. A test that stores another secret has to add it here or check it itself.
    for (const char* secret : {kKey, "ssh-pass-word-1", "proxy-secret-77"}) {
      EXPECT_THAT(resp->body, Not(HasSubstr(secret))) << path;
    }
    // Parsing does not throw: a body that is not JSON becomes a discarded value.
    return json::parse(resp->body, nullptr, false);
  }
  json Post(const std::string& path, const json& body) { return Call("POST", path, body.dump()); }

  // Saves the fake service as a provider and returns its id, or an empty string if the save
  // failed. The base URL gets a trailing slash on purpose, so that tests can see it removed. With
  // an empty model list the catalogue has to ask the service.
  std::string AddFakeProvider(const std::string& models = "", bool enabled = true) {
    json r = Post("/api/llm/save", {{"name", "Fake"}, {"base_url", fake_->BaseURL() + "/"}, {"api_key", kKey},
                                    {"model_list", models}, {"enabled", enabled}});
    EXPECT_TRUE(r.contains("provider_id")) << r.dump();
    return r.value("provider_id", "");
  }

  // Declared first and so destroyed last: the directory outlives the server and the fake service.
  TempConfigRoot root_;
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<FakeProvider> fake_;
};

// Follows one provider from saving to deletion; each step relies on the state the previous one
// left.
TEST_F(SettingsAPITest, AddFetchSelectAndCatalogueThroughTheAPI) {
  std::string id = AddFakeProvider();
  json listed = Post("/api/llm/list", json::object())["provider_list"];
  ASSERT_EQ(listed.size(), 1u);
  // Saved with a trailing slash, returned without it.
  EXPECT_EQ(listed[0]["base_url"], fake_->BaseURL());
  EXPECT_EQ(listed[0]["has_api_key"], true);
  EXPECT_EQ(listed[0]["api_key_masked"], MaskSecret(kKey));
  EXPECT_EQ(listed[0]["enabled"], true);
  EXPECT_FALSE(listed[0].contains("api_key"));
  // The single and the list endpoint must describe the provider in exactly the same way.
  EXPECT_EQ(Post("/api/llm/get", {{"provider_id", id}})["provider"], listed[0]);

  // The stored key goes to the stored address when the request names none.
  fake_->OnModels(fake::ModelList({"fake-chat", "fake-vision", "fake-chat"}));
  json fetched = Post("/api/llm/fetch-models", {{"provider_id", id}});
  // The service reported three names, one of them twice; the duplicate is dropped and the order
  // kept.
  EXPECT_EQ(fetched["model_list"], json({"fake-chat", "fake-vision"}));
  EXPECT_EQ(fetched["count"], 2);
  EXPECT_EQ(fake_->Requests().back().Header("authorization"), std::string("Bearer ") + kKey);

  // The spaces around the model name are trimmed before the selection is stored.
  json sel = Post("/api/llm/select", {{"provider_id", id}, {"model", " fake-chat "}});
  EXPECT_EQ(sel["selected_model"], json({{"provider_id", id}, {"base_url", fake_->BaseURL()}, {"model", "fake-chat"}}));

  // The service now reports one model instead of two. The catalogue shows only that one, so it
  // does not repeat the earlier fetch.
  fake_->SetDefault("/v1/models", fake::ModelList({"fake-chat"}));
  json cat = Post("/api/llm/catalog", json::object());
  ASSERT_EQ(cat["catalog"].size(), 1u);
  EXPECT_EQ(cat["catalog"][0]["models"], json({"fake-chat"}));
  EXPECT_FALSE(cat["catalog"][0].contains("warning"));
  EXPECT_EQ(cat["selected_model"]["model"], "fake-chat");
  EXPECT_TRUE(cat["model_configs"].contains("fake-chat"));

  json models = Call("GET", "/api/model/list?provider_id=" + id);
  EXPECT_EQ(models["provider_name"], "Fake");
  EXPECT_EQ(models["model_list"], json({"fake-chat"}));

  EXPECT_EQ(Post("/api/llm/delete", {{"provider_id", id}})["ok"], true);
  // Deleting twice is an error and not a silent success. The get below words the same condition
  // differently.
  EXPECT_EQ(Post("/api/llm/delete", {{"provider_id", id}})["error"], "config not found");
  EXPECT_EQ(Post("/api/llm/get", {{"provider_id", id}})["error"], "配置不存在");
}

// The stored key may go only to the address it was saved with. Two separate servers make it
// visible where a request went and which key it carried.
TEST_F(SettingsAPITest, FetchModelsNeverSendsTheStoredKeyElsewhere) {
  std::string id = AddFakeProvider();
  auto other = FakeProvider::Start();
  ASSERT_TRUE(other) << other.error().message();
  (*other)->SetDefault("/v1/models", fake::ModelList({"x"}));
  fake_->SetDefault("/v1/models", fake::ModelList({"mine"}));

  // Naming the provider but a different address does not bring the stored key along: a key is
  // asked for, and the other server sees no request.
  json r = Post("/api/llm/fetch-models", {{"provider_id", id}, {"base_url", (*other)->BaseURL()}});
  EXPECT_EQ(r["error"], "请填写 API Key");
  EXPECT_EQ((*other)->RequestCount(), 0u);

  // With a key of its own the request may go to the other address, and that key is the one sent.
  r = Post("/api/llm/fetch-models", {{"provider_id", id}, {"base_url", (*other)->BaseURL()}, {"api_key", "own-key"}});
  EXPECT_EQ(r["model_list"], json({"x"}));
  EXPECT_EQ((*other)->Requests().at(0).Header("authorization"), "Bearer own-key");

  // After trimming the spaces and the final slash this is the stored address again, so the stored
  // key is used and no key is asked for.
  r = Post("/api/llm/fetch-models", {{"provider_id", id}, {"base_url", " " + fake_->BaseURL() + "/ "}});
  EXPECT_EQ(r["model_list"], json({"mine"}));

  r = Post("/api/llm/fetch-models", {{"base_url", "file:///etc"}, {"api_key", "k"}});
  EXPECT_EQ(r["error"], "服务地址仅支持 http:// 或 https:// 开头");
}

// The table runs from missing, empty and wrongly typed fields through broken JSON to bad addresses
// and an unknown id.
TEST_F(SettingsAPITest, ProviderSaveValidation) {
  struct Case {
    std::string body;
    // Only the start is compared, so cases whose message goes on with parser details need just the
    // fixed part.
    std::string wantError;  // prefix
  } cases[] = {
      {R"({"base_url":"http://x.test"})", "参数错误: Key: 'name' Error:Field validation for 'name' failed on the 'required' tag"},
      {R"({"name":""})", "参数错误: Key: 'name'"},
      {R"({"name":5})", "参数错误: field \"name\" must be a string"},
      {R"({"name":"x","enabled":"yes"})", "参数错误: "},
      {R"({"name":"x",)", "参数错误: "},
      {R"([1])", "参数错误: "},
      {R"({"name":"x","base_url":"ftp://x.test/v1"})", "服务地址仅支持 http:// 或 https:// 开头"},
      {R"({"name":"x","base_url":"x.test/v1"})", "服务地址仅支持 http:// 或 https:// 开头"},
      {R"({"name":"x","provider_id":"nope"})", "config not found"},
  };
  for (const auto& c : cases) {
    // Call sends the text as it stands; Post could not send a cut-off body such as the fifth case.
    json r = Call("POST", "/api/llm/save", c.body);
    EXPECT_THAT(r.value("error", std::string()), StartsWith(c.wantError)) << c.body;
  }
  // None of the refused bodies may have left a provider behind.
  EXPECT_EQ(Post("/api/llm/list", json::object())["provider_list"].size(), 0u);

  // Defaults: enabled when absent, default endpoint for an empty base URL; an update
  // without sort_order resets it, an empty key keeps the stored key.
  json made = Post("/api/llm/save", {{"name", " N "}, {"sort_order", 5}, {"api_key", kKey}});
  EXPECT_EQ(made["provider"]["name"], "N");
  EXPECT_EQ(made["provider"]["enabled"], true);
  EXPECT_EQ(made["provider"]["use_proxy"], false);
  EXPECT_EQ(made["provider"]["base_url"], "https://api.openai.com/v1");
  EXPECT_EQ(made["provider"]["sort_order"], 5);
  json updated = Post("/api/llm/save", {{"provider_id", made["provider_id"]}, {"name", "N2"}, {"api_key", ""}});
  EXPECT_EQ(updated["provider"]["sort_order"], 0);
  EXPECT_EQ(updated["provider"]["has_api_key"], true);
  // The same mask as for the first key shows that the empty field did not overwrite it.
  EXPECT_EQ(updated["provider"]["api_key_masked"], MaskSecret(kKey));
}

TEST_F(SettingsAPITest, SelectCatalogueAndModelListEdges) {
  // A disabled provider counts as absent in the requests below, even when its id is given.
  std::string off = AddFakeProvider("a", false);
  EXPECT_EQ(Post("/api/llm/select", {{"provider_id", off}, {"model", "a"}})["error"], "未找到该 API 配置");
  EXPECT_EQ(Post("/api/llm/select", {{"base_url", "http://nowhere.test/"}, {"model", "a"}})["error"],
            "未找到该 API 地址对应的服务");
  EXPECT_EQ(Post("/api/llm/select", {{"model", "a"}})["error"], "缺少 provider_id 或 base_url");
  EXPECT_THAT(Post("/api/llm/select", {{"provider_id", off}})["error"].get<std::string>(), StartsWith("参数错误: "));
  // This has to run before the next provider is saved: with only a disabled one, the list reports
  // that nothing is configured.
  EXPECT_EQ(Call("GET", "/api/model/list")["error"], "未配置任何 LLM 服务，请在设置中添加");
  EXPECT_EQ(Call("GET", "/api/model/list?provider_id=" + off)["error"], "未找到可用的 LLM 配置");

  // An enabled provider without a model list whose service does not answer.
  json dead = Post("/api/llm/save", {{"name", "Dead"}, {"base_url", "http://127.0.0.1:1/v1"}, {"api_key", kKey}});
  json cat = Post("/api/llm/catalog", json::object());
  ASSERT_EQ(cat["catalog"].size(), 1u);  // the disabled one is left out
  EXPECT_EQ(cat["catalog"][0]["name"], "Dead");
  // An unreachable service does not fail the whole catalogue: its entry stays, with no models and
  // a warning.
  EXPECT_EQ(cat["catalog"][0]["models"], json::array());
  EXPECT_THAT(cat["catalog"][0]["warning"].get<std::string>(), StartsWith("无法连接服务: "));

  json ml = Call("GET", "/api/model/list");
  EXPECT_EQ(ml["provider_id"], dead["provider_id"]);
  // With no stored list, no selection and no reachable service, one default name is returned.
  EXPECT_EQ(ml["model_list"], json({"gemma4:latest"}));

  // Selecting by address works too: the final slash is removed before matching, and the stored
  // selection has no provider_id. The next list then gives the chosen "m" instead of the default
  // name.
  json sel = Post("/api/llm/select", {{"base_url", "http://127.0.0.1:1/v1/"}, {"model", "m"}});
  EXPECT_EQ(sel["selected_model"], json({{"base_url", "http://127.0.0.1:1/v1"}, {"model", "m"}}));
  EXPECT_EQ(Call("GET", "/api/model/list")["model_list"], json({"m"}));
}

TEST_F(SettingsAPITest, ConfigLanguageAndSSHHosts) {
  json cfg = Call("GET", "/api/config/get")["config"];
  EXPECT_EQ(cfg["db_type"], "sqlite3");
  // The path is relative because SetUp made the temporary root the working directory.
  EXPECT_EQ(cfg["config_path"], "data/config/config.json");

  json p = Post("/api/config/save", {{"save_proxy", true}, {"proxy_url", " http://127.0.0.1:3128 "},
                                     {"proxy_username", "u"}, {"proxy_password", "proxy-secret-77"}});
  EXPECT_EQ(p["message"], "代理配置已保存");
  // An empty password means "keep the stored one". As the API does not show it, the value is read
  // from the live configuration below.
  p = Post("/api/config/save", {{"save_proxy", true}, {"proxy_url", "http://127.0.0.1:3128"}, {"proxy_password", ""}});
  EXPECT_EQ(p["config"]["proxy"]["has_password"], true);
  EXPECT_EQ(GetProxyConfig().password, "proxy-secret-77");

  // Differs from the next request only in command_idle_hint, 0 against 4, so the zero is what gets
  // refused.
  json s = Post("/api/config/save", {{"save_system", true}, {"command_timeout", 10}, {"command_idle_hint", 0}, {"ai_max_step", 5}});
  EXPECT_EQ(s["error"], "保存系统配置失败: invalid settings");
  s = Post("/api/config/save", {{"save_system", true}, {"command_timeout", 10}, {"command_idle_hint", 4}, {"ai_max_step", 5}});
  EXPECT_EQ(s["message"], "系统配置已保存");
  EXPECT_EQ(s["config"]["command_idle_hint"], 4);

  json before = Call("GET", "/api/config/get")["config"];
  // A request is taken as a whole: the bad db_type must also keep the valid-looking timeout of 99
  // from being saved.
  json bad = Post("/api/config/save", {{"db_type", "mysql"}, {"command_timeout", 99}});
  EXPECT_EQ(bad["error"], "db_type 仅支持 sqlite3 或 postgresql");
  EXPECT_EQ(Call("GET", "/api/config/get")["config"]["command_timeout"], before["command_timeout"]);
  EXPECT_THAT(Call("POST", "/api/config/save", R"({"command_timeout":"x"})")["error"].get<std::string>(),
              StartsWith("参数错误: "));

  // Region tags are reduced to the two-letter language: en-US gives en, zh-CN gives zh.
  EXPECT_EQ(Post("/api/lang/set", {{"lang", "en-US"}})["lang"], "en");
  EXPECT_EQ(Call("GET", "/api/lang/get")["lang"], "en");
  EXPECT_EQ(Post("/api/lang/set", {{"lang", "zh-CN"}})["lang"], "zh");
  EXPECT_THAT(Post("/api/lang/set", json::object())["error"].get<std::string>(), StartsWith("参数错误: "));

  // Index -1 asks for a new entry. This one and the next are refused, for a missing password or
  // key path and for a missing host.
  EXPECT_EQ(Post("/api/ssh/save", {{"index", -1}, {"host", "10.0.0.5:22"}, {"user", "root"}})["error"],
            "请填写密码或私钥路径");
  EXPECT_EQ(Post("/api/ssh/save", {{"index", -1}, {"user", "root"}, {"password", "x"}})["error"], "请填写主机地址");
  json saved = Post("/api/ssh/save", {{"index", -1}, {"name", "prod"}, {"host", " 10.0.0.5:22 "}, {"user", "root"},
                                      {"password", "ssh-pass-word-1"}});
  // Index 0 shows that the two refused requests added nothing.
  EXPECT_EQ(saved["item"]["index"], 0);
  EXPECT_EQ(saved["item"]["has_password"], true);
  // The label is built as name(host) user, with the spaces around the host removed.
  EXPECT_EQ(saved["ssh_list"], json({"prod(10.0.0.5:22) root"}));
  json list = Call("GET", "/api/ssh/list");
  EXPECT_EQ(list["items"].size(), 1u);
  // There is one entry, at index 0, so 3 is out of range and the list stays as it is.
  EXPECT_EQ(Post("/api/ssh/delete", {{"index", 3}})["error"], "SSH 配置不存在");
  json del = Post("/api/ssh/delete", {{"index", 0}});
  EXPECT_EQ(del["items"], json::array());
  EXPECT_EQ(del["ssh_list"], json::array());
}

TEST_F(SettingsAPITest, OpenURLOnlyHttpAndWithoutShell) {
  // A recording link opener first on PATH; it reports its arguments through a FIFO.
  const auto bin = root_.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto fifo = root_.root() / "opened.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << fifo.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);

  EXPECT_EQ(Post("/api/system/open-url", {{"url", "ftp://example.com/x"}})["error"], "仅支持 http/https 链接");
  // The scheme is accepted but there is no host, so the message differs from the one for a wrong
  // scheme.
  EXPECT_EQ(Post("/api/system/open-url", {{"url", "http://"}})["error"], "无效的 URL");
  EXPECT_EQ(Call("POST", "/api/system/open-url", "{")["error"], "参数错误");
  EXPECT_EQ(Post("/api/system/open-url", json::object())["error"], "参数错误");

  // No scheme, a space and shell characters in one address: https must be added, and the rest must
  // not act as a command.
  EXPECT_EQ(Post("/api/system/open-url", {{"url", "example.com/a b;$(touch pwned)"}})["ok"], true);
  // Opening a FIFO for reading blocks until a writer opens it, so this waits for the script
  // without polling.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string got;
  char buf[512];
  // The read returns 0 once the script has closed its end, which marks the output as complete.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // One argument, the canonical https URL, nothing run by a shell.
  EXPECT_THAT(got, StartsWith("1|https://example.com/a"));
  // A shell would have made the file in its working directory, so both the temporary root and the
  // current directory are checked.
  EXPECT_FALSE(std::filesystem::exists(root_.root() / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// Moves the running server from SQLite to PostgreSQL, through a failed connection and back,
// without a restart in between.
TEST_F(SettingsAPITest, DatabaseSettingsOnRealPostgreSQLAndBack) {
  auto pg = testing::PgCluster::Shared();
  ASSERT_TRUE(pg) << pg.error().message();
  auto name = (*pg)->CreateDatabase("settings");
  ASSERT_TRUE(name) << name.error().message();

  json r = Post("/api/config/save", {{"db_type", "postgresql"}, {"pg_host", (*pg)->Host()}, {"pg_port", (*pg)->Port()},
                                     {"pg_user", (*pg)->User()}, {"pg_password", (*pg)->Password()},
                                     {"pg_database", *name}});
  ASSERT_EQ(r.value("message", ""), "配置已保存") << r.dump();
  EXPECT_EQ(r["config"]["db_type"], "postgresql");
  EXPECT_EQ(r["config"]["postgresql"]["has_password"], true);
  // The password of the cluster is not among the secrets Call looks for, so it is checked here.
  EXPECT_THAT(r.dump(), Not(HasSubstr((*pg)->Password())));
  ASSERT_TRUE(CurrentDatabase());
  EXPECT_EQ(CurrentDatabase()->Engine(), DatabaseEngine::kPostgres);

  // The API now works on PostgreSQL.
  json made = Post("/api/project/save", {{"title", "on postgres"}});
  ASSERT_TRUE(made.contains("project_id")) << made.dump();
  // Asks the cluster directly, past the program, so the row is known to be in PostgreSQL and not
  // in the old SQLite file.
  auto rows = (*pg)->Query(*name, "SELECT title FROM project_records");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(*rows, std::vector<std::string>{"on postgres"});

  // Wrong settings: saved, with the clear error and the new configuration.
  json wrong = Post("/api/config/save", {{"pg_port", "1"}});
  EXPECT_EQ(wrong["error"], "配置已保存，但数据库连接失败，请检查参数后重启应用");
  // The bad port is kept in the configuration, so the user sees the value that has to be
  // corrected.
  EXPECT_EQ(wrong["config"]["postgresql"]["port"], "1");

  // Back to SQLite in the temporary root.
  const std::string sqlite = (root_.root() / "data/db/other.sqlite3").string();
  json back = Post("/api/config/save", {{"db_type", "sqlite3"}, {"sqlite_path", sqlite}});
  EXPECT_EQ(back["message"], "配置已保存");
  // After the failed connection a database must be in place again, and saving a project shows that
  // it can be written to.
  ASSERT_TRUE(CurrentDatabase());
  EXPECT_EQ(CurrentDatabase()->Engine(), DatabaseEngine::kSqlite);
  EXPECT_TRUE(Post("/api/project/save", {{"title", "on sqlite"}}).contains("project_id"));
  EXPECT_TRUE(std::filesystem::exists(sqlite));
}

}  // namespace
}  // namespace qmt
