// The program's children end with it, even when it is killed without a chance to clean up.
#include <signal.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/process.h"
#include "support/isolated_run.h"
#include "support/process_wait.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One POST to the program's API inside its network namespace; the answer's JSON body.
json Post(testing::IsolatedProcess& program, const std::string& path, const json& body) {
  const std::string answer = program.Exchange("POST", path, body.dump());
  size_t start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return {{"transport", answer}};
  return json::parse(answer.substr(start + 4), nullptr, false);
}

std::string CommandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text;
  std::getline(in, text, '\0');
  std::string rest;
  while (std::getline(in, rest, '\0')) text += " " + rest;
  return text;
}

TEST(ChildrenEndTest, SigkillOfTheProgramLeavesNoChildRunning) {
  testing::TempDir dir;
  testing::IsolatedRunOptions options;
  options.env = testing::HeadlessEnvironment(dir.path());
  auto program = testing::StartIsolated(QMT_BINARY, dir.path(), options);
  ASSERT_TRUE(program->started()) << program->startError();
  ASSERT_TRUE(program->WaitForOutput("127.0.0.1:7005", 60s)) << program->Output();

  json project = Post(*program, "/api/project/save", {{"title", "p"}});
  ASSERT_TRUE(project.contains("project_id")) << project.dump();
  json task = Post(*program, "/api/task/save", {{"project_id", project["project_id"]}, {"title", "t"}});
  ASSERT_TRUE(task.contains("task")) << task.dump();
  const std::string taskId = task["task"]["task_id"];
  json shell = Post(*program, "/api/shell/connect",
                    {{"shell", {{"type", "bash"}}}, {"task_id", taskId}, {"project_id", project["project_id"]}});
  ASSERT_FALSE(shell.contains("error")) << shell.dump();
  // The agent shell runs a long command; the interactive terminal runs its own shell.
  json run = Post(*program, "/api/shell/run", {{"task_id", taskId}, {"command", "sleep 779"}});
  ASSERT_FALSE(run.contains("error")) << run.dump();
  json pty = Post(*program, "/api/shell/pty/connect", {{"task_id", taskId}, {"shell", {{"type", "bash"}}}});
  ASSERT_FALSE(pty.contains("error")) << pty.dump();

  // Every process under the program once the command runs.
  std::vector<pid_t> children;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool sleeping = false;
  while (!sleeping && std::chrono::steady_clock::now() < deadline) {
    children = platform::Descendants(program->pid());
    for (pid_t p : children) sleeping = sleeping || CommandLineOf(p) == "sleep 779";
    if (!sleeping) std::this_thread::sleep_for(20ms);  // polling the process table
  }
  ASSERT_TRUE(sleeping) << "the command never started";
  ASSERT_GE(children.size(), 3u);  // the agent shell, its command, the terminal's shell

  program->Signal(SIGKILL);
  (void)program->Wait(60s);
  for (pid_t p : children) {
    EXPECT_TRUE(testing::ProcessEndedWithin(p, 30s)) << p << " " << CommandLineOf(p) << " outlived the program";
  }
}

}  // namespace
}  // namespace qmt
