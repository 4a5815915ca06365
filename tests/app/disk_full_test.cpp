// A full disk under the program: inputs and uploads say so in their answer and leave
// nothing stored half-way. The data folder is a small file system of the run's own
// (a tmpfs in the program's mount namespace) that the test fills and frees.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/isolated_run.h"
#include "support/temp_dir.h"

namespace qmt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

json BodyOf(const std::string& answer) {
  size_t start = answer.find("\r\n\r\n");
  if (start == std::string::npos) return {{"transport", answer}};
  return json::parse(answer.substr(start + 4), nullptr, false);
}

json Post(testing::IsolatedProcess& program, const std::string& path, const json& body) {
  return BodyOf(program.Exchange("POST", path, body.dump()));
}

json Upload(testing::IsolatedProcess& program, const std::string& taskId, const std::string& content) {
  const std::string boundary = "qmtboundary7f3a";
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\n" + taskId +
                     "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"notes.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\n" +
                     content + "\r\n--" + boundary + "--\r\n";
  return BodyOf(program.Exchange("POST", "/api/task/upload", body, 7005, "multipart/form-data; boundary=" + boundary));
}

// Fills the file system of `path` up to its last byte with one file; false when the
// disk never said it was full.
bool FillTo(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string block(1 << 16, 'z');
  int err = 0;
  for (;;) {
    ssize_t n = ::write(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
  }
  // Whatever is left below a block goes too.
  while (::write(fd, block.data(), 1) == 1) {
  }
  ::close(fd);
  return err == ENOSPC;
}

std::vector<json> Messages(testing::IsolatedProcess& program, const std::string& taskId) {
  json list = Post(program, "/api/task/message/list", {{"task_id", taskId}});
  EXPECT_TRUE(list.contains("message_list")) << list.dump();
  std::vector<json> out;
  if (list.contains("message_list") && list["message_list"].is_array()) {
    for (const auto& m : list["message_list"]) out.push_back(m);
  }
  return out;
}

TEST(DiskFullTest, InputsAndUploadsSayTheDiskIsFullAndStoreNothing) {
  testing::TempDir dir;
  testing::IsolatedRunOptions options;
  options.env = testing::HeadlessEnvironment(dir.path());
  options.smallFolder = "data";
  options.smallFolderBytes = 16ull << 20;
  auto program = testing::StartIsolated(QMT_BINARY, dir.path(), options);
  ASSERT_TRUE(program->started()) << program->startError();
  ASSERT_TRUE(program->WaitForOutput("127.0.0.1:7005", 60s)) << program->Output();

  json project = Post(*program, "/api/project/save", {{"title", "p"}});
  ASSERT_TRUE(project.contains("project_id")) << project.dump();
  auto newTask = [&](const std::string& title) {
    json task = Post(*program, "/api/task/save", {{"project_id", project["project_id"]}, {"title", title}});
    EXPECT_TRUE(task.contains("task")) << task.dump();
    return task.value("task", json::object()).value("task_id", std::string());
  };
  const std::string chatTask = newTask("chat");
  const std::string shellTask = newTask("shell");
  ASSERT_FALSE(chatTask.empty());
  ASSERT_FALSE(shellTask.empty());
  json shell = Post(*program, "/api/shell/connect",
                    {{"shell", {{"type", "bash"}}}, {"task_id", shellTask}, {"project_id", project["project_id"]}});
  ASSERT_FALSE(shell.contains("error")) << shell.dump();

  const fs::path data = dir.path() / "data";
  const fs::path filler = program->InsideView(data / "filler");
  ASSERT_TRUE(FillTo(filler)) << "the small data folder never filled up";

  // An input in either mode is refused in its answer: nothing stored, nothing queued.
  struct Case {
    const char* mode;
    const std::string& task;
  };
  for (const Case& c : {Case{"ask", chatTask}, Case{"task", shellTask}}) {
    json answer = Post(*program, "/api/shell/command",
                       {{"command", "hello on a full disk"}, {"model", "m"}, {"task_id", c.task}, {"mode", c.mode}});
    EXPECT_EQ(answer.value("code", ""), "disk_full") << c.mode << ": " << answer.dump();
    EXPECT_TRUE(answer.value("error", "").starts_with("磁盘已满，输入未保存: ")) << c.mode << ": " << answer.dump();
    EXPECT_FALSE(answer.contains("input_id")) << c.mode;
    json state = BodyOf(program->Exchange("GET", "/api/shell/state?task_id=" + c.task));
    ASSERT_TRUE(state.contains("queued")) << state.dump();
    EXPECT_TRUE(state["queued"].empty()) << c.mode << ": " << state.dump();
    EXPECT_FALSE(state.value("running", true)) << c.mode << ": " << state.dump();
  }

  // An upload is refused as such, and no part of the file is left in the task's folder.
  json upload = Upload(*program, chatTask, std::string(64 << 10, 'u'));
  EXPECT_EQ(upload.value("code", ""), "disk_full") << upload.dump();
  EXPECT_TRUE(upload.value("error", "").starts_with("磁盘已满，文件未保存: ")) << upload.dump();
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(program->InsideView(data / "uploads"), ec)) {
    EXPECT_FALSE(entry.is_regular_file()) << "left behind: " << entry.path();
  }

  // Room again: nothing of the refused inputs was stored, and the next input is stored
  // by the time it is answered.
  fs::remove(filler);
  EXPECT_TRUE(Messages(*program, chatTask).empty());
  EXPECT_TRUE(Messages(*program, shellTask).empty());
  json accepted = Post(*program, "/api/shell/command",
                       {{"command", "hello again"}, {"model", "m"}, {"task_id", chatTask}, {"mode", "ask"}});
  EXPECT_TRUE(accepted.contains("input_id")) << accepted.dump();
  auto after = Messages(*program, chatTask);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front().value("msg_type", ""), "user");
  EXPECT_EQ(after.front().value("content", ""), "hello again");
  json stored = Upload(*program, chatTask, "some notes");
  EXPECT_TRUE(stored.contains("attachments")) << stored.dump();
}

}  // namespace
}  // namespace qmt
