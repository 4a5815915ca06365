/*
 * Runs the history rebuild on hand-made entries and records, so no database is needed. Small
 * builders create the input, and `shape` folds a repaired conversation into a short string that a
 * table row can state as its expected result. The repair tests enter through
 * sanitizeToolMessagesForAPI or directly through completeToolCallSequences. The conversion test
 * feeds stored records to taskRecordsToHistory and checks which of them become entries.
 */
#include "agent/history_internal.h"

#include <gtest/gtest.h>

namespace qmt {
namespace {

// The arguments are JSON without spaces, and the conversion test expects exactly this text back
// after it has been through the stored form.
LLMToolCall call(std::string id, std::string name = "run_command") {
  LLMToolCall c;
  c.ID = std::move(id);
  c.Type = "function";
  c.Function.Name = std::move(name);
  c.Function.Arguments = R"({"command":"ls"})";
  return c;
}

LLMMessage user(std::string text) {
  LLMMessage e;
  e.Role = "user";
  e.Content = std::move(text);
  return e;
}
LLMMessage assistant(std::vector<LLMToolCall> calls, std::string text = "") {
  LLMMessage e;
  e.Role = "assistant";
  e.Content = std::move(text);
  e.ToolCalls = std::move(calls);
  return e;
}
LLMMessage tool(std::string id, std::string text) {
  LLMMessage e;
  e.Role = "tool";
  e.ToolCallID = std::move(id);
  e.Content = std::move(text);
  return e;
}

// A compact picture of a conversation: role letters with the tool contents.
std::string shape(const std::vector<LLMMessage>& entries) {
  std::string s;
  for (const auto& e : entries) {
    if (!s.empty()) s += " ";
    if (e.Role == "tool") {
      // A placeholder is recognised by its text and shown as "?" plus its call id, so a missing
      // result for "b" reads T(?b), and one for a call without id reads T(?).
      s += "T(" + (e.Content == kMissingToolResultText ? std::string("?") + e.ToolCallID : e.Content) + ")";
    } else if (e.Role == "assistant") {
      s += e.ToolCalls.empty() ? "A" : "A" + std::to_string(e.ToolCalls.size());
    } else {
      s += e.Role == "user" ? "U" : "S";
    }
  }
  return s;
}

struct RepairCase {
  const char* name;
  std::vector<LLMMessage> in;
  std::string want;
};

TEST(HistoryRepair, Table) {
  // The opening bracket text is what isApprovalNoteEntry matches; without it the note would count
  // as a plain user record and cut the results off.
  const std::string note = "【命令确认-拒绝】\n命令: rm x\n补充说明: no";
  // In the plain user row, the result "ra" follows a user entry and is dropped first; the call "a"
  // is then left unanswered and gets a placeholder ahead of "other", hence U A1 T(?a) U.
  std::vector<RepairCase> cases = {
      {"empty stays empty", {}, ""},
      {"leading results whose call lies before the window are dropped",
       {tool("a", "r1"), tool("b", "r2"), user("hi")},
       "U"},
      {"results are put in call order",
       {user("q"), assistant({call("a"), call("b")}), tool("b", "rb"), tool("a", "ra")},
       "U A2 T(ra) T(rb)"},
      {"a missing result gets a placeholder with the call's id",
       {user("q"), assistant({call("a"), call("b")}), tool("a", "ra")},
       "U A2 T(ra) T(?b)"},
      {"a plain user record between call and results cuts them off",
       {user("q"), assistant({call("a")}), user("other"), tool("a", "ra")},
       "U A1 T(?a) U"},
      {"an approval note between call and result is stepped over and placed after",
       {user("q"), assistant({call("a"), call("b")}), user(note), tool("a", "ra"), user(note), tool("b", "rb")},
       "U A2 T(ra) T(rb) U U"},
      {"unclaimed results are dropped",
       {user("q"), assistant({call("a")}), tool("a", "ra"), tool("zzz", "stray")},
       "U A1 T(ra)"},
      {"first result of a duplicated id wins",
       {user("q"), assistant({call("a")}), tool("a", "first"), tool("a", "second")},
       "U A1 T(first)"},
      {"an assistant entry first with no results loses its calls", {assistant({call("a")}, "x")}, "A"},
      {"calls without id take id-less results in order",
       {user("q"), assistant({call(""), call("")}), tool("", "r1")},
       "U A2 T(r1) T(?)"},
  };
  for (const auto& c : cases) {
    auto out = sanitizeToolMessagesForAPI(c.in);
    EXPECT_EQ(shape(out), c.want) << c.name;
  }
}

TEST(HistoryRepair, PlaceholderNamesTheTool) {
  // The leading user entry matters: an assistant entry that comes first and has no results loses
  // its calls instead of getting placeholders.
  auto out = completeToolCallSequences({user("q"), assistant({call("a", "read_file")})});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].Content, kMissingToolResultText);
  EXPECT_EQ(out[2].ToolCallID, "a");
  EXPECT_EQ(out[2].ToolName, "read_file");
}

TaskMessageRecord record(std::string kind, std::string content, std::optional<AiMeta> meta = {}) {
  TaskMessageRecord r;
  r.MsgType = std::move(kind);
  r.Content = std::move(content);
  r.AiMeta = std::move(meta);
  return r;
}

TEST(HistoryConvert, KindsTakingPartAndLeftOut) {
  AiMeta toolMeta;
  toolMeta.Role = "tool";
  toolMeta.ToolCallID = "c1";
  toolMeta.FuncName = "run_command";
  AiMeta resultMeta;
  resultMeta.Role = "assistant";
  resultMeta.Thinking = "pondered";
  AiMeta assistantMeta;
  assistantMeta.Role = "assistant";
  // Stored through ToolCallsToMeta, so the checks below cover the way there and back.
  assistantMeta.ToolCalls = ToolCallsToMeta({call("c1")});

  std::vector<TaskMessageRecord> records = {
      record("user", "q"),
      record("assistant", "", assistantMeta),
      record("shell_waiting", "Password:"),
      record("approval_required", "rm"),
      record("command_result", "out", toolMeta),
      record("error", "closing error without call id", AiMeta{}),
      record("manual_result", "manual"),
      record("result", "answer", resultMeta),
  };
  auto h = taskRecordsToHistory(records);
  // Four of the eight records survive. The "error" record is left out because its AiMeta has an
  // empty ToolCallID; with an id it would become a tool entry.
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h[0].Role, "user");
  EXPECT_EQ(h[1].Role, "assistant");
  ASSERT_EQ(h[1].ToolCalls.size(), 1u);
  EXPECT_EQ(h[1].ToolCalls[0].ID, "c1");
  EXPECT_EQ(h[1].ToolCalls[0].Function.Arguments, R"({"command":"ls"})");
  EXPECT_EQ(h[2].Role, "tool");
  EXPECT_EQ(h[2].ToolName, "run_command");
  EXPECT_EQ(h[3].Thinking, "pondered");
}

}  // namespace
}  // namespace qmt
