// The interactive terminals through the real server: the pty API, the WebSocket
// upgrade with its checks, a bash terminal typed into over a real WebSocket (echo,
// resize, reattach, full-screen programs, exit), a terminal that runs on with no
// browser, a browser too slow to keep up, and an SSH terminal against a real sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/test_helpers.h"
#include "core/uuid.h"
#include "http/http_test_util.h"
#include "shell/ssh.h"
#include "support/sshd_server.h"
#include "support/temp_dir.h"
#include "support/ws_client.h"
#include "term/terminals.h"

namespace qmt::testing {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFrontEnd = "http://front.example:5173";

bool FileAppears(const fs::path& p, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);  // a file the shell creates has no event to wait on
  }
  return true;
}

class TerminalApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The terminals' bash reads none of the machine's start-up files, whose speed and
    // output are not the test's.
    WriteFileText(cwd_.path() / "data/config/config.json", R"({"user_terminals": [
      {"name": "bash", "executable": "/bin/bash", "args": ["--norc", "--noprofile"], "type_name": "bash"}]})");
    ASSERT_TRUE(InitConfig(cwd_.path()));
    KnownHosts::Instance().SetPath(cwd_.path() / "known_hosts.json");
    http::ServerOptions o;
    o.frontEnd = false;
    o.allowedOrigins = {kFrontEnd};
    server_ = std::make_unique<TestServer>(o);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    // Terminals are only for tasks that exist.
    auto db = InstallTestDatabase(Engine::kSqlite, "terminals");
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_EQ(NewTask("t"), "t");
  }
  void TearDown() override {
    term::Terminals().CloseAll();
    server_.reset();
    InstallDatabaseForTesting(nullptr);
  }

  // A task of the database (a fresh id by default).
  std::string NewTask(std::string id = NewUUID()) {
    TaskRecord task;
    task.TaskID = id;
    task.ProjectID = "p";
    task.Title = "t";
    auto created = db_->CreateTask(task);
    EXPECT_TRUE(created) << created.error().message();
    return id;
  }

  json Post(const std::string& path, const json& body) { return PostJson(port_, path, body).json(); }
  json List() { return Call(port_, "GET", "/api/shell/pty/list").json()["pty_list"]; }
  bool Listed(const std::string& taskId) {
    for (const auto& e : List()) {
      if (e.value("task_id", "") == taskId) return true;
    }
    return false;
  }
  std::string Connect(const json& shell, const std::string& workDir = "") {
    std::string id = NewTask();
    json r = Post("/api/shell/pty/connect", {{"task_id", id}, {"shell", shell}, {"work_dir", workDir}});
    EXPECT_EQ(r.value("ok", false), true) << r.dump();
    return id;
  }
  std::unique_ptr<WsClient> Attach(const std::string& taskId, const std::string& origin = "") {
    auto ws = std::make_unique<WsClient>();
    EXPECT_TRUE(ws->Open(port_, "/api/shell/pty/ws?task_id=" + taskId, origin))
        << ws->error() << " " << ws->status() << " " << ws->body();
    return ws;
  }

  TempCwd cwd_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<TestServer> server_;
  unsigned short port_ = 0;
};

TEST_F(TerminalApiTest, ConnectAnswersAndErrors) {
  std::string id = NewTask();
  json r = Post("/api/shell/pty/connect", {{"task_id", id}, {"shell", {{"type", "BASH"}}}, {"work_dir", " /tmp "}});
  EXPECT_EQ(r, json({{"ok", true}, {"shell", {{"task_id", id}, {"name", "bash"}, {"type", "bash"}, {"ssh_index", -1}}}}));
  EXPECT_EQ(Call(port_, "GET", "/api/shell/work_dirs").json()["shell_work_dirs"], json({{"bash", "/tmp"}}));
  // The listing keeps the index as asked for (none here), the answer above -1.
  EXPECT_EQ(List(), json::array({{{"task_id", id}, {"name", "bash"}, {"type", "bash"}}}));
  // An empty directory forgets the remembered one.
  Post("/api/shell/pty/connect", {{"task_id", id}, {"shell", {{"type", "bash"}}}, {"work_dir", ""}});
  EXPECT_EQ(Call(port_, "GET", "/api/shell/work_dirs").json()["shell_work_dirs"], json::object());
  EXPECT_EQ(List().size(), 1u);  // still one terminal for the task

  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"task_id", "t"}, {"shell", {{"type", "fish9"}}}}, "PTY 连接失败: 不支持的 shell 类型: fish9"},
      {{{"task_id", "t"}, {"shell", {{"type", "ssh"}, {"ssh_index", 0}}}}, "PTY 连接失败: ssh 索引越界"},
      {{{"task_id", "t"}, {"shell", {{"type", "ssh"}, {"ssh_index", 4294967296LL}}}}, "PTY 连接失败: ssh 索引越界"},
      {{{"task_id", "t"}, {"shell", {{"type", "cmd"}}}},
       "PTY 连接失败: failed to create console process: cmd.exe: No such file or directory"},
      {{{"task_id", "t"}, {"shell", {{"type", "bash"}}}, {"work_dir", "/qmt/none"}},
       "PTY 连接失败: failed to create console process: chdir /qmt/none: No such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(Post("/api/shell/pty/connect", c.body).value("error", ""), c.error) << c.body;
  EXPECT_THAT(Post("/api/shell/pty/connect", {{"shell", {{"type", "bash"}}}}).value("error", ""),
              ::testing::StartsWith("参数错误: "));
  EXPECT_THAT(Post("/api/shell/pty/connect", {{"task_id", "t"}, {"shell", {{"ssh_index", 1}}}}).value("error", ""),
              ::testing::StartsWith("参数错误: "));
  EXPECT_FALSE(Listed("t"));

  EXPECT_EQ(Post("/api/shell/pty/close", {{"task_id", id}}), json({{"ok", true}}));
  EXPECT_EQ(Post("/api/shell/pty/close", {{"task_id", "unknown"}}), json({{"ok", true}}));
  EXPECT_EQ(List(), json::array());
}

// Terminals are shells: none for a task that does not exist.
TEST_F(TerminalApiTest, ConnectRefusesUnknownTasks) {
  json unknown = Post("/api/shell/pty/connect", {{"task_id", NewUUID()}, {"shell", {{"type", "bash"}}}});
  EXPECT_EQ(unknown, json({{"code", "not_found"}, {"error", "任务不存在"}}));
  EXPECT_EQ(List(), json::array());
}

// A handshake whose key is not 16 bytes of Base64 is no WebSocket client's.
TEST_F(TerminalApiTest, UpgradeRefusesKeysThatAreNotSixteenBytes) {
  std::string id = Connect({{"type", "bash"}});
  struct Case {
    std::string key;
    std::string status;
  } cases[] = {
      {"x", "HTTP/1.1 400"},
      {"dGhlIHNhbXBsZSBub25jZQ", "HTTP/1.1 400"},        // 16 bytes without the padding
      {"dGhlIHNhbXBsZSBub25jZXg=", "HTTP/1.1 400"},      // 17 bytes
      {"!!!!!!!!!!!!!!!!!!!!!!==", "HTTP/1.1 400"},      // not Base64
      {"dGhlIHNhbXBsZSBub25jZQ==", "HTTP/1.1 101"},
  };
  for (const auto& c : cases) {
    Conn conn(port_);
    ASSERT_TRUE(conn.connected());
    ASSERT_TRUE(conn.Send("GET /api/shell/pty/ws?task_id=" + id + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                          std::to_string(port_) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: " + c.key + "\r\n\r\n"));
    std::string head = conn.ReadUntil("\r\n");
    EXPECT_TRUE(head.starts_with(c.status)) << c.key << ": " << head;
  }
}

TEST_F(TerminalApiTest, UpgradeChecksTaskAndOrigin) {
  std::string id = Connect({{"type", "bash"}});
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  struct Case {
    std::string target, origin;
    unsigned status;  // 101 = upgraded
    std::string body;
  } cases[] = {
      {"/api/shell/pty/ws", "", 400, R"({"code":"invalid","error":"缺少 task_id"})"},
      {"/api/shell/pty/ws?task_id=%20", "", 400, R"({"code":"invalid","error":"缺少 task_id"})"},
      {"/api/shell/pty/ws?task_id=nope", "", 404, "PTY 会话不存在，请先 connect"},
      {"/api/shell/pty/ws?task_id=" + id, "http://evil.example", 403, ""},
      {"/api/shell/pty/ws?task_id=" + id, "http://127.0.0.1:9001", 403, ""},  // not in debug mode
      {"/api/shell/pty/ws?task_id=" + id, "", 101, ""},
      {"/api/shell/pty/ws?task_id=" + id, own, 101, ""},
      {"/api/shell/pty/ws?task_id=" + id, "http://localhost:" + std::to_string(port_), 101, ""},
      {"/api/shell/pty/ws?task_id=" + id, kFrontEnd, 101, ""},
  };
  for (const auto& c : cases) {
    WsClient ws;
    bool ok = ws.Open(port_, c.target, c.origin);
    EXPECT_EQ(ok, c.status == 101) << c.target << " " << c.origin << ": " << ws.error();
    EXPECT_EQ(ws.status(), c.status) << c.target << " " << c.origin;
    if (!c.body.empty()) {
      EXPECT_EQ(ws.body(), c.body) << c.target;
    }
    ws.Close();
  }
  // A plain request to the route is no upgrade and gets an error answer.
  EXPECT_GE(Call(port_, "GET", "/api/shell/pty/ws?task_id=" + id).status, 400);
}

TEST_F(TerminalApiTest, BashTerminalEchoesResizesAndRunsFullScreenPrograms) {
  std::string id = Connect({{"type", "bash"}}, "/tmp");
  auto ws = Attach(id, kFrontEnd);
  // The shell's own output is computed, so the echo of the typed line cannot match.
  ASSERT_TRUE(ws->SendText("echo hel''lo-$((6*7)) in $(pwd) as $TERM\r"));
  ASSERT_TRUE(ws->ReadUntil("hello-42 in /tmp as xterm-256color")) << ws->output();
  ASSERT_TRUE(ws->SendBinary("echo bin''ary-$((1+1))\r"));
  ASSERT_TRUE(ws->ReadUntil("binary-2")) << ws->output();

  ASSERT_TRUE(ws->SendText(R"({"type":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(ws->SendText("echo size-$(tput cols)x$(tput lines)\r"));
  ASSERT_TRUE(ws->ReadUntil("size-100x30")) << ws->output();
  // Another "type" is typed, not obeyed.
  ASSERT_TRUE(ws->SendText(R"({"type":"other"})"));
  ASSERT_TRUE(ws->SendText("\r"));
  ASSERT_TRUE(ws->ReadUntil("command not found")) << ws->output();

  // Full-screen programs draw their screen and give the prompt back.
  ASSERT_TRUE(ws->SendText("top -b -n 1 | head -12; echo top-$((2*5))\r"));
  ASSERT_TRUE(ws->ReadUntil("top-10")) << ws->output();
  EXPECT_THAT(ws->output(), HasSubstr("PID"));
  size_t before = ws->output().size();
  ASSERT_TRUE(ws->SendText("vi\r"));
  ASSERT_TRUE(ws->ReadUntil("\x1b[?1049h", 20s, before)) << "vi did not switch to its screen";
  ASSERT_TRUE(ws->ReadUntil("~", 20s, before));
  ASSERT_TRUE(ws->SendText(":q\r"));
  ASSERT_TRUE(ws->ReadUntil("\x1b[?1049l", 20s, before)) << "vi did not leave its screen";
  ASSERT_TRUE(ws->SendText("echo vi-$((3*3))\r"));
  ASSERT_TRUE(ws->ReadUntil("vi-9")) << ws->output();
  ws->Close();

  // A browser attaching again gets what the terminal printed, then the live stream,
  // at the remembered size.
  auto again = Attach(id);
  ASSERT_TRUE(again->ReadUntil("hello-42 in /tmp")) << again->output();
  ASSERT_TRUE(again->SendText("echo again-$(tput cols)x$(tput lines)\r"));
  ASSERT_TRUE(again->ReadUntil("again-100x30")) << again->output();
  EXPECT_TRUE(Listed(id));
}

TEST_F(TerminalApiTest, TerminalRunsOnWithoutABrowserAndALaterAttachGetsTheTail) {
  std::string id = Connect({{"type", "bash"}});
  fs::path done = cwd_.path() / "seq-done";
  {
    auto ws = Attach(id);
    ASSERT_TRUE(ws->SendText("seq 1 200000; touch " + done.string() + "\r"));
    ws->Abort();  // the tab is gone without a goodbye
  }
  // 1.3 MB of output with nobody attached: the program still finishes.
  ASSERT_TRUE(FileAppears(done, 60s)) << "seq never finished without a browser";
  auto later = Attach(id);
  ASSERT_TRUE(later->ReadUntil("199999\r\n200000\r\n")) << later->output().substr(0, 200);
  EXPECT_LE(later->output().size(), (1u << 20) + 4096);
  EXPECT_EQ(later->output().find("\r\n1\r\n2\r\n3\r\n"), std::string::npos);  // only the tail is kept
}

TEST_F(TerminalApiTest, ExitClosesWith4001AndRemovesTheTask) {
  std::string id = Connect({{"type", "bash"}});
  auto ws = Attach(id);
  ASSERT_TRUE(ws->SendText("exit\r"));
  ASSERT_TRUE(ws->ReadToClose()) << ws->error();
  EXPECT_EQ(ws->closeCode(), 4001);
  EXPECT_EQ(ws->closeReason(), "shell exited");
  EXPECT_FALSE(Listed(id));
  WsClient after;
  EXPECT_FALSE(after.Open(port_, "/api/shell/pty/ws?task_id=" + id));
  EXPECT_EQ(after.status(), 404u);
  EXPECT_EQ(after.body(), "PTY 会话不存在，请先 connect");

  // Closing a terminal through the API ends the attached browser the same way.
  std::string other = Connect({{"type", "bash"}});
  auto ws2 = Attach(other);
  EXPECT_EQ(Post("/api/shell/pty/close", {{"task_id", other}}), json({{"ok", true}}));
  ASSERT_TRUE(ws2->ReadToClose());
  EXPECT_EQ(ws2->closeCode(), 4001);
}

TEST_F(TerminalApiTest, BrowserThatStopsReadingIsDroppedAndTheTerminalKept) {
  std::string id = Connect({{"type", "bash"}});
  fs::path done = cwd_.path() / "flood-done";
  auto slow = Attach(id);
  // 64 MB of output to a browser that reads nothing: far more than the server holds
  // for one browser plus what the sockets buffer.
  ASSERT_TRUE(slow->SendText("head -c 64000000 /dev/zero | tr '\\0' x; touch " + done.string() + "\r"));
  ASSERT_TRUE(FileAppears(done, 120s)) << "the program was held up by the slow browser";
  // What is buffered arrives, then the connection ends without a close message.
  EXPECT_FALSE(slow->ReadToClose(60s));
  EXPECT_EQ(slow->closeCode(), 0);
  EXPECT_LT(slow->output().size(), 64000000u);
  EXPECT_TRUE(Listed(id));
  auto fresh = Attach(id);
  ASSERT_TRUE(fresh->SendText("echo still-$((20+1))\r"));
  ASSERT_TRUE(fresh->ReadUntil("still-21"));
}

TEST_F(TerminalApiTest, InputTheProgramNeverReadsIsDroppedWith4002AndTheTerminalKept) {
  std::string id = Connect({{"type", "bash"}});
  auto ws = Attach(id);
  // A program that never reads its terminal (raw mode: the line discipline drops
  // nothing, so what is typed waits).
  ASSERT_TRUE(ws->SendText("stty raw -echo; echo RE''ADY; exec sleep 600\r"));
  ASSERT_TRUE(ws->ReadUntil("READY"));
  // More than the terminal's input queue holds; what the server stops reading waits in
  // the socket's buffers.
  std::string kib(1024, 'x');
  for (int i = 0; i < 1536; ++i) ASSERT_TRUE(ws->SendBinary(kib));
  // After the stall time the browser hears why, and the terminal stays.
  ASSERT_TRUE(ws->ReadToClose(std::chrono::duration_cast<std::chrono::milliseconds>(
      term::TerminalSession::kInputStall * 3)));
  EXPECT_EQ(ws->closeCode(), 4002);
  EXPECT_TRUE(Listed(id));
}

TEST_F(TerminalApiTest, ServerStoppingUnderAnAttachedBrowserLeavesTheTerminalSound) {
  std::string id = Connect({{"type", "bash"}});
  auto ws = Attach(id);
  ASSERT_TRUE(ws->SendText("echo up-$((1+2))\r"));
  ASSERT_TRUE(ws->ReadUntil("up-3"));
  server_.reset();  // the browser's connection goes with the server
  // The terminal prints on and ends; nothing is handed to the stopped server.
  auto session = term::Terminals().Get(id);
  ASSERT_TRUE(session);
  session->Write("seq 1 20000; exit\r");
  EXPECT_FALSE(ws->ReadToClose(5s) && ws->closeCode() == 4001);
  term::Terminals().Close(id);
}

TEST_F(TerminalApiTest, ClosingTheTaskShellClosesItsTerminal) {
  std::string task = NewTask();
  json shell = Post("/api/shell/connect", {{"shell", {{"type", "bash"}}}, {"task_id", task}, {"project_id", "p"}});
  ASSERT_TRUE(shell.contains("shell")) << shell.dump();
  ASSERT_EQ(Post("/api/shell/pty/connect", {{"task_id", task}, {"shell", {{"type", "bash"}}}}).value("ok", false), true);
  EXPECT_TRUE(Listed(task));
  EXPECT_EQ(Post("/api/shell/close", {{"session_id", task}}), json::object());
  EXPECT_FALSE(Listed(task));
}

TEST_F(TerminalApiTest, DeletingTheTaskClosesItsTerminal) {
  json project = Post("/api/project/save", {{"title", "p"}});
  ASSERT_TRUE(project.contains("project_id")) << project.dump();
  json saved = Post("/api/task/save", {{"project_id", project["project_id"]}, {"title", "t"}});
  ASSERT_TRUE(saved.contains("task")) << saved.dump();
  const std::string task = saved["task"]["task_id"];
  const std::string other = Connect({{"type", "bash"}});
  ASSERT_EQ(Post("/api/shell/pty/connect", {{"task_id", task}, {"shell", {{"type", "bash"}}}}).value("ok", false), true);
  EXPECT_TRUE(Listed(task));
  EXPECT_EQ(Post("/api/task/delete", {{"task_id", task}}).value("rows_affected", 0), 1);
  EXPECT_FALSE(Listed(task));
  EXPECT_TRUE(Listed(other));  // another task's terminal stays
}

TEST_F(TerminalApiTest, ExternalTerminalThroughTheApi) {
  // No WezTerm anywhere: the front end is told so, without an error.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  TempDir bin;
  fs::path record = bin.path() / "args";
  {
    std::ofstream s(bin.path() / "wezterm-gui");
    s << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << record.string() << ".tmp && mv " << record.string() << ".tmp "
      << record.string() << "\n";
  }
  fs::permissions(bin.path() / "wezterm-gui", fs::perms::owner_all);
  setenv("PATH", "/qmt/none", 1);
  json missing = Post("/api/shell/wezterm", {{"task_id", "t"}});
  setenv("PATH", (bin.path().string() + ":" + oldPath).c_str(), 1);
  json opened = Post("/api/shell/wezterm", {{"task_id", "t"}});
  bool recorded = FileAppears(record, 20s);
  setenv("PATH", oldPath.c_str(), 1);
  EXPECT_EQ(missing, json({{"code", "wezterm_not_installed"}, {"wezterm_installed", false}}));
  EXPECT_EQ(opened, json({{"ok", true}}));
  ASSERT_TRUE(recorded);
  const char* sh = std::getenv("SHELL");
  std::string want = "start\n--\n" + std::string(sh && *sh ? sh : "/bin/bash") + "\n";
  EXPECT_EQ(ReadFileText(record), want);
}

// An SSH terminal on a real sshd: a pseudo-terminal of the asked size, the typed change
// of directory, window changes, and the end of the remote shell.
class SSHTerminalTest : public TerminalApiTest {
 protected:
  static void SetUpTestSuite() {
    auto started = SshdServer::Start();
    ASSERT_TRUE(started) << started.error().message();
    sshd_ = started->release();
  }
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(sshd_, nullptr);
    TerminalApiTest::SetUp();
    ASSERT_TRUE(UpdateConfig([](Config& c) -> Status {
      c.sshList = {sshd_->RootHost("box")};
      return {};
    }));
  }
  static SshdServer* sshd_;
};
SshdServer* SSHTerminalTest::sshd_ = nullptr;

TEST_F(SSHTerminalTest, RemoteShellOnAPseudoTerminal) {
  std::string id = NewTask();
  json r = Post("/api/shell/pty/connect", {{"task_id", id}, {"shell", {{"type", "ssh"}, {"ssh_index", 0}}}, {"work_dir", "/tmp"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  std::string name = "box(" + sshd_->Address() + ") root";
  EXPECT_EQ(r["shell"], json({{"task_id", id}, {"name", name}, {"type", "ssh"}}));
  EXPECT_EQ(List(), json::array({{{"task_id", id}, {"name", name}, {"type", "ssh"}}}));

  auto ws = Attach(id);
  ASSERT_TRUE(ws->ReadUntil("cd '/tmp'")) << ws->output();  // typed for us once the shell is up
  ASSERT_TRUE(ws->SendText("echo at-$(pwd) on-$(tty) size-$(stty size) term-$TERM\r"));
  ASSERT_TRUE(ws->ReadUntil("at-/tmp on-/dev/pts/")) << ws->output();
  ASSERT_TRUE(ws->ReadUntil("size-32 120 term-xterm-256color")) << ws->output();
  ASSERT_TRUE(ws->SendText(R"({"type":"resize","cols":100,"rows":30})"));
  ASSERT_TRUE(ws->SendText("echo now-$(stty size)\r"));
  ASSERT_TRUE(ws->ReadUntil("now-30 100")) << ws->output();
  ASSERT_TRUE(ws->SendText("exit\r"));
  ASSERT_TRUE(ws->ReadToClose());
  EXPECT_EQ(ws->closeCode(), 4001);
  EXPECT_FALSE(Listed(id));
}

}  // namespace
}  // namespace qmt::testing
