/*
 * Checks the time texts, the JSON forms and the message kinds of the records against literal
 * expected strings. Time cases compare the text written and then parse it back to the same
 * instant; JSON cases compare whole dumps or key lists, so a changed key order fails as well as a
 * changed value. FormatRFC3339 depends on the process time zone, so tests that expect a certain
 * offset hold a ScopedTZ while they format.
 */
#include "core/records.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qmt {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

// Sets the process time zone for one test and restores it afterwards.
class ScopedTZ {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv that follows. tzset makes the C library take up the new zone.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // Runs also when a failed ASSERT returns early from the test, so the zone does not leak into
  // later tests. A variable that was not set before is removed rather than set to something.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds the expected instant from UTC fields without ParseTimestamp, so the parser is not tested
// against itself.
Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + microseconds{us};
}

// The Shanghai kZeroTime case shows that the zero time ignores the zone. The year 1 case lies 100
// microseconds later, so it takes the ordinary path and keeps its fraction. For Kolkata, 23:00 UTC
// plus 5:30 crosses both midnight and the epoch.
TEST(RecordsTime, FormatsRFC3339WithFractionAndLocalOffset) {
  struct Case {
    const char* tz;
    Timestamp t;
    const char* want;
  } cases[] = {
      {"Asia/Shanghai", utc(2024, 5, 1, 2, 3, 4, 123456), "2024-05-01T10:03:04.123456+08:00"},
      {"Asia/Shanghai", utc(2024, 5, 1, 2, 3, 4, 120000), "2024-05-01T10:03:04.12+08:00"},  // trailing zeros trimmed
      {"Asia/Shanghai", utc(2024, 5, 1, 2, 3, 4, 0), "2024-05-01T10:03:04+08:00"},          // whole second
      {"UTC", utc(2024, 12, 31, 23, 59, 59, 1), "2024-12-31T23:59:59.000001Z"},
      {"America/St_Johns", utc(2024, 1, 15, 12, 0, 0, 500000), "2024-01-15T08:30:00.5-03:30"},
      {"Asia/Shanghai", kZeroTime, "0001-01-01T00:00:00Z"},
      {"UTC", utc(1, 1, 1, 0, 0, 0, 100), "0001-01-01T00:00:00.0001Z"},  // zero-padded year, inner zeros kept
      {"UTC", utc(9999, 12, 31, 23, 59, 59, 999999), "9999-12-31T23:59:59.999999Z"},
      {"Asia/Kolkata", utc(1969, 12, 31, 23, 0, 0, 0), "1970-01-01T04:30:00+05:30"},  // before the epoch
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case starts from the original zone.
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatRFC3339(c.t), c.want) << c.tz;
    // The text carries its own offset, so parsing must give back the same instant whichever zone
    // is set.
    auto back = ParseTimestamp(c.want);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.t) << c.want;
  }
}

// All the accepted texts name one instant: 10:03:04 at +08:00 is 02:03:04 UTC, and the digits 789
// beyond microseconds are cut. No zone is set because parsing does not consult it.
TEST(RecordsTime, ParsesTheStoredForms) {
  Timestamp want = utc(2024, 5, 1, 2, 3, 4, 123456);
  for (const char* text : {
           "2024-05-01T10:03:04.123456+08:00",
           "2024-05-01 10:03:04.123456+08:00",  // SQLite storage form
           "2024-05-01 10:03:04.123456+08",     // PostgreSQL text output
           "2024-05-01 10:03:04.123456789+0800",
           "2024-05-01T02:03:04.123456Z",
           "2024-05-01 02:03:04.123456",  // no offset: UTC
       }) {
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(*t, want) << text;
  }
  // These fail at different steps: no year, no time after the date, month 13, a '.' without
  // digits, a one-digit offset hour, and text left over after 'Z'.
  for (const char* bad : {"", "2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T10:03:04.+08:00",
                          "2024-05-01T10:03:04+8", "yesterday", "2024-05-01T10:03:04Zjunk"}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

TEST(RecordsJson, AiMetaKeepsKeyOrderAndOmitsEmptyValues) {
  // Only role and model: every other key is left out, role and model always written.
  EXPECT_EQ(ToJson(AiMeta{}).dump(), R"({"role":"","model":""})");

  AiMeta m;
  m.Role = "assistant";
  m.Intent = "task";
  m.Model = "qwen";
  m.Thinking = "hmm";
  m.ToolCallID = "call_1";
  m.FuncName = "run_command";
  m.ApprovalID = "ap";
  m.PendingCommand = "ls";
  m.ApprovalDiff = "--- a\n+++ b\n";
  m.InteractiveID = "ia";
  m.WaitingHint = "Password:";
  m.ToolCalls.push_back(ordered_json::parse(
      R"({"id":"call_1","type":"function","function":{"index":0,"name":"run_command","arguments":{"command":"ls"}}})"));
  // Distinct values, so a reader that mixed up two of these fields would fail the comparison at
  // the end.
  m.TotalDuration = 1;
  m.PromptEvalDuration = 2;
  m.EvalDuration = 3;
  m.LoadDuration = 4;
  m.PromptEvalCount = 5;
  m.EvalCount = 6;
  m.Streaming = true;
  m.TTSVoice = "v";
  m.TTSStyle = "s";
  m.MaxStepsReached = true;
  m.Images = {"aGk="};
  m.ImageMimes = {"image/png"};
  ordered_json j = ToJson(m);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares order as well as presence. Fields not set above, such as Outcome and CheckpointID,
  // must not appear.
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "intent", "model", "thinking", "tool_call_id", "func_name",
                                            "approval_id", "pending_command", "approval_diff", "interactive_id",
                                            "waiting_hint", "tool_calls", "total_duration", "prompt_eval_duration", "eval_duration",
                                            "load_duration", "prompt_eval_count", "eval_count", "streaming",
                                            "tts_voice", "tts_style", "max_steps_reached", "images", "image_mimes"}));
  auto back = AiMetaFromJson(j);
  ASSERT_TRUE(back) << back.error().message();
  // The defaulted operator== compares every field, including those omitted from the JSON, which
  // must come back as their defaults.
  EXPECT_EQ(*back, m);
}

TEST(RecordsJson, AiMetaReaderIsLenientButRejectsWrongTypes) {
  auto m = AiMetaFromJson(ordered_json::parse(R"({"role":"user","unknown":1,"thinking":null,"eval_count":7})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Role, "user");
  EXPECT_EQ(m->EvalCount, 7);
  EXPECT_TRUE(m->Thinking.empty());
  // The mixed list fails on its second element, after "a" was already taken; [1] fails because it
  // is not an object.
  for (const char* bad : {R"({"role":1})", R"({"eval_count":"7"})", R"({"images":["a",2]})", R"({"streaming":"yes"})",
                          R"([1])"}) {
    EXPECT_FALSE(AiMetaFromJson(ordered_json::parse(bad))) << bad;
  }
}

TEST(RecordsJson, MessageFormWithAndWithoutAiMeta) {
  ScopedTZ tz("Asia/Shanghai");
  TaskMessageRecord m;
  m.Done = true;
  m.SkipPersist = true;  // never sent
  m.ID = 7;
  m.TaskID = "t";
  m.ProjectID = "p";
  m.ShellType = "ssh";
  m.ShellName = "host";
  m.MsgType = std::string(MsgType::kResult);
  m.Content = "<ok> & done";
  m.IsNewContext = true;
  m.CreatedAt = utc(2024, 5, 1, 2, 3, 4, 500000);
  EXPECT_EQ(ToJson(m).dump(),
            R"({"done":true,"id":7,"task_id":"t","project_id":"p","shell_type":"ssh","shell_name":"host",)"
            R"("msg_type":"result","content":"<ok> & done","ai_meta":null,"is_new_context":true,)"
            R"("created_at":"2024-05-01T10:03:04.5+08:00"})");

  // The optional must hold a value before its fields are set through ->.
  m.AiMeta = AiMeta{};
  m.AiMeta->Role = "assistant";
  m.AiMeta->Model = "m";
  ordered_json j = ToJson(m);
  EXPECT_EQ(j["ai_meta"].dump(), R"({"role":"assistant","model":"m"})");
  auto back = TaskMessageRecordFromJson(j);
  ASSERT_TRUE(back) << back.error().message();
  // Compares instants, so the +08:00 written into the text has to be undone by the parser.
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  ASSERT_TRUE(back->AiMeta);
  EXPECT_EQ(*back->AiMeta, *m.AiMeta);
  // SkipPersist was true in the original but has no key in the JSON, so the record read back has
  // the default.
  EXPECT_FALSE(back->SkipPersist);
}

TEST(RecordsJson, ProjectTaskAndAttachmentForms) {
  ScopedTZ tz("UTC");
  ProjectRecord p;
  p.ID = 1;
  p.ProjectID = "p1";
  p.Title = "T";
  p.CreatedAt = p.UpdatedAt = utc(2024, 1, 2, 3, 4, 5, 6);
  // No tasks: "tasks" is left out.
  EXPECT_EQ(ToJson(p).dump(),
            R"({"id":1,"project_id":"p1","config":{},"title":"T","description":"","requirements":"",)"
            R"("created_at":"2024-01-02T03:04:05.000006Z","updated_at":"2024-01-02T03:04:05.000006Z"})");
  TaskRecord t;
  t.TaskID = "t1";
  t.ProjectID = "p1";
  p.Tasks.push_back(t);
  // p is written a second time here, which works because passing an lvalue selects the overload
  // that copies the record.
  ordered_json j = ToJson(p);
  ASSERT_TRUE(j.contains("tasks"));
  // A task answer before insertion: id 0 and the zero time; "messages" left out.
  EXPECT_EQ(j["tasks"][0].dump(),
            R"({"id":0,"task_id":"t1","project_id":"p1","config":{},"title":"",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})");

  // Initialised by position; the seventh value is StoragePath. The checks below look for both its
  // key and its value in the output.
  ChatAttachment a{"a1", "t1", 9, "x.png", "image/png", 3, "/secret/path/a1.png", "image", utc(2024, 1, 2, 3, 4, 5, 0)};
  std::string stored = ToJson(a).dump();
  EXPECT_EQ(stored.find("storage_path"), std::string::npos);
  EXPECT_EQ(stored.find("/secret/path"), std::string::npos);
  EXPECT_EQ(ToJson(ChatAttachmentPublic::From(a)).dump(),
            R"({"id":"a1","filename":"x.png","mime_type":"image/png","size":3,"kind":"image",)"
            R"("url":"/task/attachment/a1"})");
}

TEST(RecordsJson, ShellTypeNeedsItsType) {
  auto s = ShellTypeFromJson(ordered_json::parse(R"({"type":"ssh","ssh_index":2})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Type, "ssh");
  EXPECT_EQ(s->SSHIndex, 2);
  // A missing type and an empty one must both be refused, even with a valid index.
  EXPECT_FALSE(ShellTypeFromJson(ordered_json::parse(R"({"ssh_index":2})")));
  EXPECT_FALSE(ShellTypeFromJson(ordered_json::parse(R"({"type":""})")));
  // Integers written as floats: whole ones within int64 are read, others refused.
  auto whole = ShellTypeFromJson(ordered_json::parse(R"({"type":"ssh","ssh_index":3.0})"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->SSHIndex, 3);
  // 1e300 and -1e19 are whole but outside int64, 2.5 is not whole, and 18446744073709551616 is
  // 2^64, one more than uint64 holds, so the parser turns it into a float.
  for (const char* body : {R"({"type":"ssh","ssh_index":1e300})", R"({"type":"ssh","ssh_index":-1e19})",
                           R"({"type":"ssh","ssh_index":18446744073709551616})", R"({"type":"ssh","ssh_index":2.5})"}) {
    EXPECT_FALSE(ShellTypeFromJson(ordered_json::parse(body))) << body;
  }
}

TEST(RecordsMsgType, TheListIsClosed) {
  for (auto k : {"user", "assistant", "command_result", "result", "error", "manual_result", "shell_waiting",
                 "approval_required", "manual_command", "command_output"}) {
    EXPECT_TRUE(MsgType::IsKnown(k)) << k;
  }
  // The comparison is exact, so a different letter case is not recognised.
  EXPECT_FALSE(MsgType::IsKnown("User"));
  EXPECT_FALSE(MsgType::IsKnown(""));
}

}  // namespace
}  // namespace qmt
