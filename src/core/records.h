#pragma once
// The stored records of projects, tasks, task messages and chat attachments, the
// model data every message carries (AiMeta), the message kinds, and their JSON forms.
//
// JSON forms are nlohmann::ordered_json so the key order is the fixed order of the
// stored format (the order the front end and existing databases know). Times are
// written as RFC 3339 texts with fractional seconds and offset, in the process's local
// time zone ("2024-05-01T10:11:12.345678+08:00"; "Z" for UTC); the zero time is
// "0001-01-01T00:00:00Z".
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace qmt {

// A point in time with microsecond precision (what both engines store). The default
// value of every record time is kZeroTime ("not set").
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
inline constexpr Timestamp kZeroTime{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};

// The current time, truncated to microseconds.
Timestamp NowTimestamp();
// RFC 3339 with fractional seconds (trailing zeros trimmed, none when whole) and the
// local offset; kZeroTime gives "0001-01-01T00:00:00Z".
std::string FormatRFC3339(Timestamp t);
// Reads RFC 3339 texts and the forms the engines store: "T" or " " between date and
// time, optional fraction (any digits, cut to microseconds), offset "Z", "+hh:mm",
// "+hhmm", "+hh" or none (then UTC). Errors name the text.
Result<Timestamp> ParseTimestamp(std::string_view text);

// The closed list of message kinds. The front end dispatches on these texts.
namespace MsgType {
inline constexpr std::string_view kUser = "user";
inline constexpr std::string_view kAssistant = "assistant";
inline constexpr std::string_view kCommandResult = "command_result";
inline constexpr std::string_view kResult = "result";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kManualResult = "manual_result";
inline constexpr std::string_view kShellWaiting = "shell_waiting";
inline constexpr std::string_view kApprovalRequired = "approval_required";
inline constexpr std::string_view kElicitationRequired = "elicitation_required";
// The output of a command still running, so far (its tail): pushed, never stored.
inline constexpr std::string_view kCommandOutput = "command_output";
// Reserved: nothing makes it; the message handler drops a record of this kind.
inline constexpr std::string_view kManualCommand = "manual_command";
// True for every text of the list above.
bool IsKnown(std::string_view kind);
}  // namespace MsgType

// How a record's call or run ended, for the page to show by kind rather than by the
// record's text (AiMeta::Outcome, key "outcome"; empty for an ordinary record).
namespace Outcome {
inline constexpr std::string_view kMaxSteps = "max_steps";          // the step limit ended the run
inline constexpr std::string_view kStopped = "stopped";             // the user stopped the call or run
inline constexpr std::string_view kApproved = "approved";           // the user approved the call before it ran
inline constexpr std::string_view kRejected = "rejected";           // the user rejected the command
inline constexpr std::string_view kTerminated = "terminated";       // the user ended the run at an approval
inline constexpr std::string_view kSkipped = "skipped";             // a call skipped after that end
inline constexpr std::string_view kApprovalNote = "approval_note";  // the note of an approval answer
inline constexpr std::string_view kToolError = "tool_error";        // a tool call failed
}  // namespace Outcome

// Model-related data of a message, stored as one JSON object in "ai_meta". "role" and
// "model" are always written; every other key is omitted when empty, zero or false.
struct AiMeta {
  std::string Role;    // "user", "assistant" or "tool"
  std::string Intent;  // "ask" or "task"
  std::string Model;
  std::string Thinking;
  std::string ToolCallID;
  std::string FuncName;
  std::string ApprovalID;
  std::string PendingCommand;
  // A file write waiting for approval: the change as a unified diff.
  std::string ApprovalDiff;
  std::string InteractiveID;
  std::string WaitingHint;
  // A tool server's question waiting for the user: its id, and the form
  // ({"schema": the requested schema, "defaults": the values the form opens with}).
  std::string ElicitationID;
  nlohmann::ordered_json Elicitation;
  // Tool calls in their stored form ({"id", "type", "function": {"index", "name",
  // "arguments"}}); the chat client converts them to and from its own type. Kept as
  // JSON here because the chat types live above this layer.
  std::vector<nlohmann::ordered_json> ToolCalls;
  int64_t TotalDuration = 0;  // nanoseconds
  int64_t PromptEvalDuration = 0;
  int64_t EvalDuration = 0;
  int64_t LoadDuration = 0;
  int64_t PromptEvalCount = 0;
  int64_t EvalCount = 0;
  bool Streaming = false;
  std::string TTSVoice;
  std::string TTSStyle;
  bool MaxStepsReached = false;
  std::vector<std::string> Images;  // Base64 data
  std::vector<std::string> ImageMimes;
  std::string Outcome;  // one of the Outcome texts, or empty
  // The checkpoint taken before this step changed files (a tool result's record), and
  // why the step is not wholly covered by one ("ssh", "outside_git", "outside_folder",
  // "too_large", "failed"); both empty for steps that change no files.
  std::string CheckpointID;
  std::string NotCovered;
  // A command's run as the runbook reads it (agent/command_run.h; kept as JSON here
  // because that type lives above this layer); null when the record is no command's.
  nlohmann::ordered_json CommandRunMeta;

  bool operator==(const AiMeta&) const = default;
};

// The meta of a record that carries only how its call or run ended.
inline AiMeta OutcomeMeta(std::string_view outcome) {
  AiMeta m;
  m.Outcome = std::string(outcome);
  return m;
}

nlohmann::ordered_json ToJson(const AiMeta& meta);
// Lenient: unknown keys are ignored, missing keys stay empty; a key of the wrong type
// is an error.
Result<AiMeta> AiMetaFromJson(const nlohmann::ordered_json& j);

struct TaskRecord;
struct TaskMessageRecord;

// Table "chat_attachments". StoragePath is never sent to clients.
struct ChatAttachment {
  std::string ID;  // UUID text, primary key
  std::string TaskID;
  uint64_t MessageID = 0;  // 0 while not linked
  std::string Filename;
  std::string MimeType;
  int64_t Size = 0;
  std::string StoragePath;
  std::string Kind;  // "image", "text", "audio"
  Timestamp CreatedAt = kZeroTime;

  static constexpr std::string_view TableName() { return "chat_attachments"; }
};

// The form in which attachments are sent; URL is "/task/attachment/" + id.
struct ChatAttachmentPublic {
  std::string ID;
  std::string Filename;
  std::string MimeType;
  int64_t Size = 0;
  std::string Kind;
  std::string URL;

  static ChatAttachmentPublic From(const ChatAttachment& a);
};


// Caps, in characters, on the stored text fields that users write: every project list
// and task list carries them, so one huge title would make each of those answers huge.
// Ids and titles are as long as their PostgreSQL columns allow (varchar(64),
// varchar(255)), so both engines refuse the same values; descriptions and requirements
// are prose.
inline constexpr std::size_t kMaxIdChars = 64;
inline constexpr std::size_t kMaxTitleChars = 255;
inline constexpr std::size_t kMaxProseChars = 64 * 1024;

// Table "project_records".
struct ProjectRecord {
  uint64_t ID = 0;
  std::string ProjectID;  // UUID text, unique
  nlohmann::ordered_json Config = nlohmann::ordered_json::object();
  std::string Title;
  std::string Description;
  std::string Requirements;
  Timestamp CreatedAt = kZeroTime;
  Timestamp UpdatedAt = kZeroTime;
  std::vector<TaskRecord> Tasks;  // loaded on request; "tasks" omitted when empty

  static constexpr std::string_view TableName() { return "project_records"; }
};

// Table "task_records".
struct TaskRecord {
  uint64_t ID = 0;
  std::string TaskID;  // UUID text, unique
  std::string ProjectID;
  nlohmann::ordered_json Config = nlohmann::ordered_json::object();
  std::string Title;
  Timestamp CreatedAt = kZeroTime;
  Timestamp UpdatedAt = kZeroTime;
  std::vector<TaskMessageRecord> Messages;  // "messages" omitted when empty

  static constexpr std::string_view TableName() { return "task_records"; }
};

// Table "task_message_records"; also the payload of every push event.
struct TaskMessageRecord {
  bool Done = false;         // not stored; ends the processing of one input
  bool SkipPersist = false;  // not stored, not sent; the bot's handler skips storing
  uint64_t ID = 0;           // 0 until stored
  std::string TaskID;
  std::string ProjectID;
  std::string ShellType;
  std::string ShellName;
  std::string MsgType;
  std::string Content;
  std::optional<qmt::AiMeta> AiMeta;  // "ai_meta" null when absent
  bool IsNewContext = false;
  Timestamp CreatedAt = kZeroTime;
  // Not stored and not part of the record's JSON form: the attachments linked to the
  // message, set by whoever links them, so the push sends them without a query.
  std::vector<ChatAttachmentPublic> Attachments;

  static constexpr std::string_view TableName() { return "task_message_records"; }
};

// Request record naming a shell: "type" (required) and "ssh_index".
struct ShellType {
  std::string Type;
  int64_t SSHIndex = 0;
};

// JSON forms. Keys in the stored order:
//  project: id, project_id, config, title, description, requirements, created_at,
//           updated_at, tasks (omitted when empty)
//  task:    id, task_id, project_id, config, title, created_at, updated_at,
//           messages (omitted when empty)
//  message: done, id, task_id, project_id, shell_type, shell_name, msg_type, content,
//           ai_meta (null when absent), is_new_context, created_at
//  attachment: id, task_id, message_id, filename, mime_type, size, kind, created_at
//  public attachment: id, filename, mime_type, size, kind, url
//  shell type: type, ssh_index
nlohmann::ordered_json ToJson(const ProjectRecord& p);
nlohmann::ordered_json ToJson(const TaskRecord& t);
// The same, moving the record's texts into the result (list answers).
nlohmann::ordered_json ToJson(ProjectRecord&& p);
nlohmann::ordered_json ToJson(TaskRecord&& t);
nlohmann::ordered_json ToJson(const TaskMessageRecord& m);
nlohmann::ordered_json ToJson(const ChatAttachment& a);
nlohmann::ordered_json ToJson(const ChatAttachmentPublic& a);
nlohmann::ordered_json ToJson(const ShellType& s);

// Readers of the same forms (lenient: unknown keys ignored, missing keys keep their
// defaults, "created_at"/"updated_at" parsed with ParseTimestamp). Used for request
// bodies and round trips; a key of the wrong type is an error.
Result<TaskMessageRecord> TaskMessageRecordFromJson(const nlohmann::ordered_json& j);
// "type" must be present and non-empty: otherwise the error names the missing key.
Result<ShellType> ShellTypeFromJson(const nlohmann::ordered_json& j);

// nlohmann ADL hooks so records can be assigned to json values directly
// (`ordered_json j = record;`). Serialising into sorted `nlohmann::json` loses the key
// order; use ordered_json wherever the order is part of the format.
void to_json(nlohmann::ordered_json& j, const AiMeta& v);
void to_json(nlohmann::ordered_json& j, const ProjectRecord& v);
void to_json(nlohmann::ordered_json& j, const TaskRecord& v);
void to_json(nlohmann::ordered_json& j, const TaskMessageRecord& v);
void to_json(nlohmann::ordered_json& j, const ChatAttachment& v);
void to_json(nlohmann::ordered_json& j, const ChatAttachmentPublic& v);
void to_json(nlohmann::ordered_json& j, const ShellType& v);

}  // namespace qmt
