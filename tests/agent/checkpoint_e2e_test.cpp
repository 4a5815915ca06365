// Undoing agent steps: the fake model provider asks for file writes and commands in a
// real bash (or over SSH to a real sshd), each step's record names its checkpoint or
// why it has none, and the checkpoint API previews and restores them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include "agent_harness.h"
#include "core/test_helpers.h"
#include "support/sshd_server.h"

namespace qmt::testing {
namespace {

using CheckpointE2E = AgentE2E;

// Drives an agent through scripted model answers and checks what each step left on disk against
// what the checkpoint API offers to undo. Each test queues the provider's answers and connects a
// shell before it sends the user's command, because the run starts consuming answers at once. It
// then waits for the run to end, groups the pushed result records by tool call id, and uses the
// checkpoint ids found there for its list, preview and restore requests. File contents, modes and
// the user's .git folder are compared before and after, so an answer that merely claims success
// does not pass.
std::string slurp(const fs::path& p) { return ReadFileText(p); }

// The mode is replaced, not added to, so the file ends with exactly these bits whatever the umask
// was. The tests compare modes later and need a known start.
void spit(const fs::path& p, const std::string& text, unsigned mode = 0644) {
  WriteFileText(p, text);
  fs::permissions(p, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// Looks at the entry itself, not at a symlink's target, and drops the file type bits. A missing
// path gives 0, which cannot pass for an expected 0755.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every file under a folder with its bytes.
std::map<std::string, std::string> filesUnder(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to the folder and the map is sorted, so two snapshots compare equal
    // whatever order the walk took. Folders and modes are not part of the comparison.
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = slurp(e.path());
  }
  return files;
}

// The "command_result" records of the run, by tool call id.
std::map<std::string, json> resultsByCall(const std::vector<json>& events) {
  std::map<std::string, json> out;
  for (const auto& e : events) {
    // A later record with the same call id replaces the earlier one, and records without an id
    // share the empty key.
    if (e.value("msg_type", "") == "command_result") out[e["ai_meta"].value("tool_call_id", "")] = e;
  }
  return out;
}

// Maps each changed path, relative to top, to the kind of change. An answer without "changes",
// such as an error, gives an empty map and so fails a comparison with expected entries.
std::map<std::string, std::string> changesIn(const json& answer, const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& c : answer.value("changes", json::array())) {
    out[fs::relative(c["path"].get<std::string>(), top).string()] = c["kind"];
  }
  return out;
}

TEST_P(CheckpointE2E, FileToolEditsAreUndoneByteForByteWithTheirModes) {
  const fs::path work = dir_ / "work";
  spit(work / "notes.txt", "first\nsecond\n");
  spit(work / "run.sh", "#!/bin/sh\necho old\n", 0755);
  // The calls run in order within one answer: c1 moves the shell into work, and the relative paths
  // of c2 to c4 are taken from there.
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "run_command", json{{"command", "cd " + work.string()}}.dump()},
      {"c2", "write_file", json{{"path", "notes.txt"}, {"content", "replaced"}, {"overwrite", true}}.dump()},
      {"c3", "edit_file_by_replace",
       json{{"path", "run.sh"}, {"old_content", "echo old"}, {"new_content", "echo new"}}.dump()},
      {"c4", "write_file", json{{"path", "made/new.txt"}, {"content", "new file"}}.dump()},
  }));
  // The tool results go back to the provider, and this second answer, having no tool call, ends
  // the run.
  fake_->OnChat(fake::ChatAnswer("edited"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("edit the files"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  ASSERT_EQ(slurp(work / "notes.txt"), "replaced");
  ASSERT_EQ(slurp(work / "run.sh"), "#!/bin/sh\necho new\n");

  auto results = resultsByCall(push_->Events());
  // Checked before the lookups below, since indexing the map with an absent id would insert a null
  // record instead of failing clearly.
  ASSERT_EQ(results.size(), 4u);
  // The folder is no git work tree: the command is said not to be covered.
  EXPECT_EQ(results["c1"]["ai_meta"].value("not_covered", ""), "outside_git");
  EXPECT_EQ(results["c1"]["ai_meta"].value("checkpoint_id", ""), "");
  // The file tools get a checkpoint even outside a git work tree; only the command above depended
  // on one.
  for (const char* call : {"c2", "c3", "c4"}) {
    EXPECT_NE(results[call]["ai_meta"].value("checkpoint_id", ""), "") << call;
    EXPECT_EQ(results[call]["ai_meta"].value("not_covered", ""), "") << call;
  }
  // The stored records carry the same fields, so a reload shows them too.
  bool stored = false;
  for (const auto& m : Stored()) {
    stored |= m.AiMeta && m.AiMeta->CheckpointID == results["c2"]["ai_meta"]["checkpoint_id"];
  }
  EXPECT_TRUE(stored);

  json list = Api("/api/checkpoint/list", {{"task_id", taskId_}});
  // Four calls give three entries, because the cd in c1 has no checkpoint. The earliest step is
  // listed first.
  ASSERT_EQ(list["checkpoints"].size(), 3u) << list.dump();
  EXPECT_EQ(list["checkpoints"][0]["call_id"], "c2");

  // The id of the first edit stands for the state before c2, so going back to it also undoes the
  // later c3 and c4. That is why the preview names three files, and why made/new.txt, which did
  // not exist then, is to be removed.
  const json id = results["c2"]["ai_meta"]["checkpoint_id"];
  json preview = Api("/api/checkpoint/preview", {{"task_id", taskId_}, {"checkpoint_id", id}});
  EXPECT_EQ(changesIn(preview, work), (std::map<std::string, std::string>{
                                          {"made/new.txt", "removed"}, {"notes.txt", "restored"}, {"run.sh", "restored"}}))
      << preview.dump();
  EXPECT_EQ(slurp(work / "notes.txt"), "replaced") << "a preview changes nothing";

  json restored = Api("/api/checkpoint/restore", {{"task_id", taskId_}, {"checkpoint_id", id}});
  ASSERT_TRUE(restored.contains("undo")) << restored.dump();
  EXPECT_EQ(slurp(work / "notes.txt"), "first\nsecond\n");
  EXPECT_EQ(slurp(work / "run.sh"), "#!/bin/sh\necho old\n");
  EXPECT_EQ(modeOf(work / "run.sh"), 0755u);
  EXPECT_FALSE(fs::exists(work / "made/new.txt"));

  // Undoing the restore brings the agent's edits back.
  json undone = Api("/api/checkpoint/restore", {{"task_id", taskId_}, {"checkpoint_id", restored["undo"]["id"]}});
  // Restoring an undo entry yields an undo of its own, so the user can go back and forth.
  ASSERT_TRUE(undone.contains("undo")) << undone.dump();
  EXPECT_EQ(slurp(work / "notes.txt"), "replaced");
  EXPECT_EQ(slurp(work / "made/new.txt"), "new file");
  EXPECT_EQ(modeOf(work / "run.sh"), 0755u);

  // While a step runs, its files are not pulled from under it.
  fake_->OnChat(fake::ToolCallAnswer({{"c9", "run_command", R"({"command":"sleep 60"})"}}));
  // The command returns while the run is still going, so the restore below meets a running step.
  ASSERT_EQ(Command("wait"), json::object());
  // The first run pushed one "assistant" record, as its closing answer arrives as "result"; the
  // second such record therefore belongs to the sleeping call.
  ASSERT_TRUE(push_->WaitKind("assistant", 2)) << json(push_->Events()).dump();
  json refused = Api("/api/checkpoint/restore", {{"task_id", taskId_}, {"checkpoint_id", id}});
  EXPECT_EQ(refused.value("code", ""), "busy") << refused.dump();
  EXPECT_EQ(slurp(work / "notes.txt"), "replaced");
  // Ends the 60 second sleep early. No closing answer was queued for this run, because a cancelled
  // run does not need one.
  EXPECT_EQ(Api("/api/shell/cancel", {{"task_id", taskId_}}), json({{"ok", true}}));
  ASSERT_TRUE(push_->WaitDone(2)) << json(push_->Events()).dump();

  // Bad requests get a clear error.
  EXPECT_TRUE(Api("/api/checkpoint/restore", {{"task_id", taskId_}, {"checkpoint_id", "nope"}}).contains("error"));
  EXPECT_TRUE(Api("/api/checkpoint/preview", {{"task_id", taskId_}}).contains("error"));

  // The task's checkpoints go with it.
  CloseAllBots();
  const fs::path folder = dir_ / "data/checkpoints" / taskId_;
  // Shows the folder was there to begin with, so its absence after the delete means something.
  ASSERT_TRUE(fs::exists(folder));
  EXPECT_EQ(Api("/api/task/delete", {{"task_id", taskId_}}).value("rows_affected", 0), 1);
  EXPECT_FALSE(fs::exists(folder));
}

TEST_P(CheckpointE2E, RemovedFilesInAGitTreeComeBackAndTheUsersRepositoryIsUntouched) {
  const fs::path repo = dir_ / "repo";
  spit(repo / "tracked.txt", "tracked\n");
  spit(repo / "src/lib.c", "int x;\n");
  spit(repo / ".gitignore", "*.log\nbuild/\n");
  // Commit and stash both need an identity; passing it here keeps the setup independent of the
  // machine's git configuration.
  const std::string git = "git -c user.name=u -c user.email=u@example.invalid ";
  // After this, tracked.txt is back at "tracked" with "wip" in one stash entry, untracked.txt is
  // unknown to git, and app.log is ignored. The && chain makes a failure at any step show in the
  // exit status.
  const std::string setup = "cd '" + repo.string() + "' && git init -q -b main && " + git + "add -A && " + git +
                            "commit -qm one && echo wip > tracked.txt && " + git +
                            "stash -q && echo mine > untracked.txt && echo log > app.log";
  ASSERT_EQ(std::system(setup.c_str()), 0);
  // 3 << 20 is 3,145,728 bytes, over the 1 MB file bound set below. It is neither committed nor
  // ignored, so size is the reason it is left out.
  spit(repo / "big.bin", std::string(3 << 20, 'z'));
  // Taken after the last setup command, so a later difference can only come from the agent's run
  // or the restore.
  const auto userGit = filesUnder(repo / ".git");

  // Big files are left out at 1 MB.
  json saved = Api("/api/checkpoint/settings", {{"max_age_days", 7}, {"max_total_mb", 1024}, {"max_file_mb", 1}});
  ASSERT_EQ(saved.value("max_file_mb", 0), 1) << saved.dump();

  // The shell keeps its directory between calls, so c2 runs in src and reaches the repository's
  // top through "../".
  fake_->OnChat(fake::ToolCallAnswer({
      {"c1", "run_command", json{{"command", "cd " + (repo / "src").string()}}.dump()},
      {"c2", "run_command", json{{"command", "rm ../tracked.txt ../untracked.txt lib.c && echo changed > ../app.log"}}.dump()},
  }));
  fake_->OnChat(fake::ChatAnswer("removed"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("clean up"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  ASSERT_FALSE(fs::exists(repo / "tracked.txt"));

  auto results = resultsByCall(push_->Events());
  const json meta = results["c2"]["ai_meta"];
  const std::string id = meta.value("checkpoint_id", "");
  // Unlike the steps of the first test, this one has both a checkpoint and a reason: what fitted
  // was captured, and the reason tells that something was left out.
  ASSERT_NE(id, "") << meta.dump();
  // "../" leads out of src/ but not out of the work tree, which the checkpoint covers;
  // the big file was skipped.
  EXPECT_EQ(meta.value("not_covered", ""), "too_large");

  json list = Api("/api/checkpoint/list", {{"task_id", taskId_}});
  json mine;
  // Looked up by id rather than by position, because the cd in c1 may have an entry too. If
  // nothing matches, mine stays null and the check below stops the test.
  for (const auto& c : list["checkpoints"]) {
    if (c["id"] == id) mine = c;
  }
  ASSERT_TRUE(mine.is_object()) << list.dump();
  ASSERT_EQ(mine["skipped"].size(), 1u);
  EXPECT_EQ(mine["skipped"][0]["path"], "big.bin");

  json preview = Api("/api/checkpoint/preview", {{"task_id", taskId_}, {"checkpoint_id", id}});
  // Deleted files are "recreated", where changed ones would be "restored". Neither app.log, which
  // is ignored, nor big.bin, which was skipped, may appear.
  EXPECT_EQ(changesIn(preview, fs::canonical(repo)),
            (std::map<std::string, std::string>{
                {"src/lib.c", "recreated"}, {"tracked.txt", "recreated"}, {"untracked.txt", "recreated"}}))
      << preview.dump();
  json restored = Api("/api/checkpoint/restore", {{"task_id", taskId_}, {"checkpoint_id", id}});
  ASSERT_TRUE(restored.contains("undo")) << restored.dump();
  EXPECT_EQ(slurp(repo / "tracked.txt"), "tracked\n");
  // Git never stored this file, so its text can only have come from the checkpoint.
  EXPECT_EQ(slurp(repo / "untracked.txt"), "mine\n");
  EXPECT_EQ(slurp(repo / "src/lib.c"), "int x;\n");
  EXPECT_EQ(slurp(repo / "app.log"), "changed\n") << "an ignored file is not captured";
  // Compared before the git commands below run, since git may itself rewrite the index when it
  // refreshes it.
  EXPECT_EQ(filesUnder(repo / ".git"), userGit);

  // The user's own git sees its repository as before: the stash, HEAD and a clean index.
  const std::string check = "cd '" + repo.string() + "' && test \"$(git stash list | wc -l)\" = 1 && " +
                            "git diff --quiet && git diff --cached --quiet && test \"$(git log --format=%s)\" = one";
  EXPECT_EQ(std::system(check.c_str()), 0);
}

TEST_P(CheckpointE2E, TheTotalBoundPrunesTheOldestCheckpoints) {
  const fs::path work = dir_ / "bulk";
  // 700 * 1024 is 716,800 bytes: one copy fits both 1 MB bounds, but two make 1,433,600 bytes,
  // more than the total of 1,048,576.
  const std::string chunk(700 * 1024, 'q');
  for (int i = 0; i < 3; ++i) spit(work / ("f" + std::to_string(i)), chunk);
  ASSERT_TRUE(Api("/api/checkpoint/settings", {{"max_age_days", 7}, {"max_total_mb", 1}, {"max_file_mb", 1}})
                  .contains("max_total_mb"));
  std::vector<fake::ToolCall> calls;
  for (int i = 0; i < 3; ++i) {
    // Absolute paths need no cd. Each call replaces a large file with one byte, so the weight lies
    // in the old content the checkpoint has to keep.
    calls.push_back({"w" + std::to_string(i), "write_file",
                     json{{"path", (work / ("f" + std::to_string(i))).string()}, {"content", "x"}, {"overwrite", true}}.dump()});
  }
  fake_->OnChat(fake::ToolCallAnswer(calls));
  fake_->OnChat(fake::ChatAnswer("written"));
  ASSERT_TRUE(ConnectBash().contains("shell"));
  ASSERT_EQ(Command("write"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();

  json list = Api("/api/checkpoint/list", {{"task_id", taskId_}});
  ASSERT_EQ(list["checkpoints"].size(), 1u) << list.dump();
  // The last write's checkpoint is the survivor, so pruning took the older two.
  EXPECT_EQ(list["checkpoints"][0]["call_id"], "w2");
  json settings = Api("/api/checkpoint/settings", json::object(), "GET");
  EXPECT_LE(settings.value("used_bytes", uint64_t{0}), uint64_t{1} << 20) << settings.dump();
  // A bound below one is refused and changes nothing.
  EXPECT_TRUE(Api("/api/checkpoint/settings", {{"max_age_days", 0}, {"max_total_mb", 1}, {"max_file_mb", 1}})
                  .contains("error"));
  EXPECT_EQ(Api("/api/checkpoint/settings", json::object(), "GET").value("max_age_days", 0), 7);
}

TEST_P(CheckpointE2E, CommandsOnAnSshTaskAreMarkedNotCovered) {
  auto sshd = SshdServer::Start();
  ASSERT_TRUE(sshd) << sshd.error().message();
  // The test server becomes the single entry of the list, which is what ssh_index 0 picks below.
  ASSERT_TRUE(UpdateConfig([&](Config& c) -> Status {
    c.sshList = {(*sshd)->RootHost("test host")};
    return {};
  }));
  // The command does change a file, so the missing checkpoint is due to the SSH session and not to
  // a step without effect.
  const std::string command = "echo remote > " + (dir_ / "remote-step").string();
  fake_->OnChat(fake::ToolCallAnswer({{"c1", "run_command", json{{"command", command}}.dump()}}));
  fake_->OnChat(fake::ChatAnswer("done"));
  json connected = Api("/api/shell/connect",
                       {{"shell", {{"type", "SSH"}, {"ssh_index", 0}}}, {"task_id", taskId_}, {"project_id", projectId_}});
  ASSERT_TRUE(connected.contains("shell")) << connected.dump();
  ASSERT_EQ(Command("remote"), json::object());
  ASSERT_TRUE(push_->WaitDone()) << json(push_->Events()).dump();
  auto results = resultsByCall(push_->Events());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results["c1"]["ai_meta"].value("not_covered", ""), "ssh");
  EXPECT_EQ(results["c1"]["ai_meta"].value("checkpoint_id", ""), "");
  EXPECT_TRUE(Api("/api/checkpoint/list", {{"task_id", taskId_}})["checkpoints"].empty());
  // Closes the shells while the server is still up; sshd is a local and stops when the test
  // returns.
  CloseAllBots();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, CheckpointE2E, ::testing::Values(Engine::kSqlite), EngineName);

}  // namespace
}  // namespace qmt::testing
