/*
 * Converts the stored records to JSON with a fixed key order, reads some of them back, and does
 * the time formatting and parsing both directions need. Writers assign keys one after another to
 * an empty ordered object, so the order of the statements is the order of the output. Readers
 * first check for an object, then pull keys through a Reader that remembers its first error, and
 * ask it for that error before returning the record. Writers nest: a project writes its tasks, a
 * task its messages, a message its model data.
 */
#include "core/records.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <ctime>

#include "core/json_parse.h"
#include "platform/local_time.h"

namespace qmt {

using nlohmann::ordered_json;
namespace chr = std::chrono;

// chrono refuses an implicit conversion from a finer clock tick to microseconds, so the cut is
// spelled out with floor.
Timestamp NowTimestamp() { return chr::floor<chr::microseconds>(chr::system_clock::now()); }

namespace {

// Writes `v` as exactly `width` decimal digits (v >= 0 and fits in them).
char* putDigits(char* p, long v, int width) {
  // Filled from the right, since v % 10 yields the last digit first: v = 7 with width 2 puts '7'
  // in p[1], then '0' in p[0]. The returned pointer is just past the field, so calls can be
  // chained.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return p + width;
}

}  // namespace

// Written digit by digit: a list response formats two times per row.
std::string FormatRFC3339(Timestamp t) {
  // Checked before the zone conversion, so an unset time gives the same text in every time zone
  // instead of one shifted by the local offset.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  // floor, not a truncating cast: half a second before the epoch becomes second -1 plus 500000
  // microseconds, so micros stays within 0..999999 as putDigits requires.
  auto secs = chr::floor<chr::seconds>(t);
  long micros = static_cast<long>((t - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  const auto localTime = platform::ToLocalTime(tt);
  const std::tm& local = localTime.tm;
  long year = static_cast<long>(local.tm_year) + 1900;
  long off = localTime.utcOffsetSeconds;
  // The sign is taken before the offset is made positive. For -12600 seconds it is '-', then 12600
  // / 3600 = 3 and 1800 / 60 = 30 give "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // putDigits drops digits that do not fit its width, so a year or an offset hour that needs more
  // must leave the fast path here.
  if (year < 0 || year > 9999 || off >= 100 * 3600) {
    // Outside the fixed-width form: the general formatter.
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", year, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min, local.tm_sec);
    if (micros > 0) {
      // micros > 0 means at least one digit is not zero, so the trimming cannot leave a bare '.'.
      std::string frac = fmt::format("{:06d}", micros);
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += '.';
      out += frac;
    }
    if (off == 0) {
      out += 'Z';
    } else {
      out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
    }
    return out;
  }
  // The longest text is 32 characters: 19 for date and time, 7 for the fraction, 6 for the offset.
  // No terminator is written; the string is built from the pointer range.
  char buf[40];
  char* p = putDigits(buf, year, 4);
  *p++ = '-';
  p = putDigits(p, local.tm_mon + 1, 2);
  *p++ = '-';
  p = putDigits(p, local.tm_mday, 2);
  *p++ = 'T';
  p = putDigits(p, local.tm_hour, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_min, 2);
  *p++ = ':';
  p = putDigits(p, local.tm_sec, 2);
  if (micros > 0) {
    *p++ = '.';
    // Marks the first fraction digit so the trimming stops there. Leading zeros carry value and
    // stay: 100 is written as "000100" and cut to "0001".
    char* frac = p;
    p = putDigits(p, micros, 6);
    while (p > frac && p[-1] == '0') --p;  // trailing zeros dropped
  }
  if (off == 0) {
    *p++ = 'Z';
  } else {
    *p++ = sign;
    p = putDigits(p, off / 3600, 2);
    *p++ = ':';
    p = putDigits(p, (off % 3600) / 60, 2);
  }
  return std::string(buf, p);
}

namespace {

// Reads exactly `n` digits at `pos`.
bool readDigits(std::string_view s, size_t& pos, size_t n, int& out) {
  // All or nothing: pos and out change only after every digit is accepted. A longer run of digits
  // is not refused here; "20245-05-01" reads 2024 and fails when the caller expects '-'.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<Timestamp> ParseTimestamp(std::string_view text) {
  auto bad = [&] { return Fail(fmt::format("invalid time text \"{}\"", text)); };
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The steps share pos and || stops at the first failure, so the order of these calls is the
  // layout of the text.
  if (!readDigits(text, pos, 4, year) || !expect(text, pos, '-') || !readDigits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !readDigits(text, pos, 2, day)) {
    return bad();
  }
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' ')) return bad();
  ++pos;
  if (!readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !readDigits(text, pos, 2, second)) {
    return bad();
  }
  int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The weight of the next digit in microseconds. After six digits integer division makes it 0,
    // so further digits are consumed without effect: ".5" gives 500000, ".123456789" gives 123456.
    int64_t scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  while (pos < text.size() && text[pos] == ' ') ++pos;
  // Stays 0 when nothing follows the time, which makes the text UTC whatever the process zone is.
  // Spaces after the time have been skipped by now, so they may precede an offset or end the text.
  int offsetSeconds = 0;
  if (pos < text.size()) {
    char c = text[pos];
    if (c == 'Z' || c == 'z') {
      ++pos;
    } else if (c == '+' || c == '-') {
      ++pos;
      int oh = 0, om = 0;
      if (!readDigits(text, pos, 2, oh)) return bad();
      // "+08" ends here; "+0800" and "+08:00" both go on to read two minute digits, and "+08:"
      // fails because none follow the colon.
      if (pos < text.size()) {
        if (text[pos] == ':') ++pos;
        if (!readDigits(text, pos, 2, om)) return bad();
      }
      offsetSeconds = (oh * 3600 + om * 60) * (c == '-' ? -1 : 1);
    } else {
      return bad();
    }
  }
  if (pos != text.size()) return bad();
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  // Must come before the sys_days conversion, whose result is unspecified for a date that does not
  // exist, such as February 30. Lower bounds need no check because readDigits accepts no sign.
  // Second 60 is let through and rolls over: 23:59:60 becomes 00:00:00 of the next day.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return bad();
  // Subtracting the offset turns local time into UTC: 10:03:04+08:00 loses 28800 seconds and gives
  // 02:03:04.
  Timestamp t = chr::sys_days{ymd} + chr::hours{hour} + chr::minutes{minute} + chr::seconds{second} +
                chr::microseconds{micros} - chr::seconds{offsetSeconds};
  return t;
}

bool MsgType::IsKnown(std::string_view kind) {
  static constexpr std::array kAll{kUser,         kAssistant,       kCommandResult,        kResult,        kError,
                                   kManualResult, kShellWaiting,    kApprovalRequired,     kManualCommand,
                                   kCommandOutput};
  for (auto k : kAll) {
    if (k == kind) return true;
  }
  return false;
}

// The helpers skip values equal to the field's default, and AiMetaFromJson keeps the default for a
// missing key, so an omitted field reads back unchanged. A new field needs a line in both
// functions, placed here where its key belongs in the output.
ordered_json ToJson(const AiMeta& m) {
  ordered_json j = ordered_json::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto num = [&](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    if (!v.empty()) j[key] = v;
  };
  j["role"] = m.Role;
  text("intent", m.Intent);
  j["model"] = m.Model;
  text("thinking", m.Thinking);
  text("tool_call_id", m.ToolCallID);
  text("func_name", m.FuncName);
  text("approval_id", m.ApprovalID);
  text("pending_command", m.PendingCommand);
  text("approval_diff", m.ApprovalDiff);
  text("interactive_id", m.InteractiveID);
  text("waiting_hint", m.WaitingHint);
  text("elicitation_id", m.ElicitationID);
  // Null until set, and then left out; an empty object is still written.
  if (m.Elicitation.is_object()) j["elicitation"] = m.Elicitation;
  if (!m.ToolCalls.empty()) {
    ordered_json calls = ordered_json::array();
    for (const auto& c : m.ToolCalls) calls.push_back(c);
    j["tool_calls"] = std::move(calls);
  }
  num("total_duration", m.TotalDuration);
  num("prompt_eval_duration", m.PromptEvalDuration);
  num("eval_duration", m.EvalDuration);
  num("load_duration", m.LoadDuration);
  num("prompt_eval_count", m.PromptEvalCount);
  num("eval_count", m.EvalCount);
  flag("streaming", m.Streaming);
  text("tts_voice", m.TTSVoice);
  text("tts_style", m.TTSStyle);
  flag("max_steps_reached", m.MaxStepsReached);
  list("images", m.Images);
  list("image_mimes", m.ImageMimes);
  text("outcome", m.Outcome);
  text("checkpoint_id", m.CheckpointID);
  text("not_covered", m.NotCovered);
  if (m.CommandRunMeta.is_object()) j["command_run"] = m.CommandRunMeta;
  return j;
}

namespace {

// Lenient readers of one key: absent or null keeps the default; a wrong type fails.
class Reader {
 public:
  // Keeps a reference, so the JSON value must outlive the reader. The getters do not report
  // failure to the caller, who must check Done before using the fields.
  explicit Reader(const ordered_json& j) : j_(j) {}

  void Text(const char* key, std::string& out) {
    const ordered_json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrong(key, "string");
    out = v->get<std::string>();
  }
  template <class Int>
  void Integer(const char* key, Int& out) {
    const ordered_json* v = find(key);
    if (!v) return;
    // The parser holds 3.0 as a float although its value is whole, so it lands here and is read as
    // 3, while 2.5 and "7" are refused.
    if (!v->is_number_integer()) {
      // Whole floats (1e3) are accepted as integers, as JSON decoders of numbers do.
      if (v->is_number_float() && IsWholeInt64(v->get<double>())) {
        out = static_cast<Int>(v->get<double>());
        return;
      }
      return wrong(key, "integer");
    }
    if (v->is_number_unsigned()) {
      out = static_cast<Int>(v->get<uint64_t>());
    } else {
      out = static_cast<Int>(v->get<int64_t>());
    }
  }
  void Bool(const char* key, bool& out) {
    const ordered_json* v = find(key);
    if (!v) return;
    if (!v->is_boolean()) return wrong(key, "boolean");
    out = v->get<bool>();
  }
  void Texts(const char* key, std::vector<std::string>& out) {
    const ordered_json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return wrong(key, "list of strings");
    // Replaces the list rather than adding to it. A bad element leaves a partial list behind, but
    // the recorded error then makes Done fail.
    out.clear();
    for (const auto& e : *v) {
      if (!e.is_string()) return wrong(key, "list of strings");
      out.push_back(e.get<std::string>());
    }
  }
  void Time(const char* key, Timestamp& out) {
    const ordered_json* v = find(key);
    if (!v) return;
    if (!v->is_string()) return wrong(key, "time text");
    auto t = ParseTimestamp(v->get<std::string>());
    if (!t) {
      if (error_.empty()) error_ = fmt::format("\"{}\": {}", key, t.error().message());
      return;
    }
    out = *t;
  }
  const ordered_json* Raw(const char* key) { return find(key); }

  Status Done() const {
    if (!error_.empty()) return Fail(error_);
    return {};
  }

 private:
  const ordered_json* find(const char* key) const {
    auto it = j_.find(key);
    // Treating null as absent here gives every getter, and Raw, the same rule.
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void wrong(const char* key, const char* type) {
    // The first mistake is kept, so the message names the first bad key in the order of the getter
    // calls, not in the order of the JSON text.
    if (error_.empty()) error_ = fmt::format("\"{}\": expected {}", key, type);
  }

  const ordered_json& j_;
  std::string error_;
};

}  // namespace

Result<AiMeta> AiMetaFromJson(const ordered_json& j) {
  if (!j.is_object()) return Fail("ai_meta: expected an object");
  AiMeta m;
  Reader r(j);
  r.Text("role", m.Role);
  r.Text("intent", m.Intent);
  r.Text("model", m.Model);
  r.Text("thinking", m.Thinking);
  r.Text("tool_call_id", m.ToolCallID);
  r.Text("func_name", m.FuncName);
  r.Text("approval_id", m.ApprovalID);
  r.Text("pending_command", m.PendingCommand);
  r.Text("approval_diff", m.ApprovalDiff);
  r.Text("interactive_id", m.InteractiveID);
  r.Text("waiting_hint", m.WaitingHint);
  r.Text("elicitation_id", m.ElicitationID);
  if (const ordered_json* form = r.Raw("elicitation")) {
    // Returned at once, ahead of an error the reader may already hold: with both "role" and
    // "elicitation" wrong, the message is about "elicitation".
    if (!form->is_object()) return Fail("ai_meta: \"elicitation\": expected an object");
    m.Elicitation = *form;
  }
  if (const ordered_json* calls = r.Raw("tool_calls")) {
    if (!calls->is_array()) return Fail("ai_meta: \"tool_calls\": expected a list");
    // Elements are copied as they are, with no check of their shape.
    for (const auto& c : *calls) m.ToolCalls.push_back(c);
  }
  r.Integer("total_duration", m.TotalDuration);
  r.Integer("prompt_eval_duration", m.PromptEvalDuration);
  r.Integer("eval_duration", m.EvalDuration);
  r.Integer("load_duration", m.LoadDuration);
  r.Integer("prompt_eval_count", m.PromptEvalCount);
  r.Integer("eval_count", m.EvalCount);
  r.Bool("streaming", m.Streaming);
  r.Text("tts_voice", m.TTSVoice);
  r.Text("tts_style", m.TTSStyle);
  r.Bool("max_steps_reached", m.MaxStepsReached);
  r.Texts("images", m.Images);
  r.Texts("image_mimes", m.ImageMimes);
  r.Text("outcome", m.Outcome);
  r.Text("checkpoint_id", m.CheckpointID);
  r.Text("not_covered", m.NotCovered);
  if (const ordered_json* run = r.Raw("command_run")) {
    if (!run->is_object()) return Fail("ai_meta: \"command_run\": expected an object");
    m.CommandRunMeta = *run;
  }
  if (auto s = r.Done(); !s) return Fail(Error::Wrap("ai_meta: ", s.error()));
  return m;
}

// The copy leaves the caller's record intact, and being a temporary it selects the && overload. A
// plain ToJson(t) would call this function again without end.
ordered_json ToJson(const TaskRecord& t) { return ToJson(TaskRecord(t)); }

ordered_json ToJson(TaskRecord&& t) {
  ordered_json j = ordered_json::object();
  // ordered_json keeps an object's members in a vector, so room for all eight possible keys avoids
  // regrowth.
  j.get_ref<ordered_json::object_t&>().reserve(8);
  j["id"] = t.ID;
  j["task_id"] = std::move(t.TaskID);
  j["project_id"] = std::move(t.ProjectID);
  // A config that is not an object, such as null, goes out as {}.
  j["config"] = t.Config.is_object() ? std::move(t.Config) : ordered_json::object();
  j["title"] = std::move(t.Title);
  j["created_at"] = FormatRFC3339(t.CreatedAt);
  j["updated_at"] = FormatRFC3339(t.UpdatedAt);
  if (!t.Messages.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& m : t.Messages) list.push_back(ToJson(m));
    j["messages"] = std::move(list);
  }
  return j;
}

ordered_json ToJson(const ProjectRecord& p) { return ToJson(ProjectRecord(p)); }

// Texts, config and tasks are moved out, so the caller must not rely on the record's contents
// afterwards.
ordered_json ToJson(ProjectRecord&& p) {
  ordered_json j = ordered_json::object();
  j.get_ref<ordered_json::object_t&>().reserve(9);
  j["id"] = p.ID;
  j["project_id"] = std::move(p.ProjectID);
  j["config"] = p.Config.is_object() ? std::move(p.Config) : ordered_json::object();
  j["title"] = std::move(p.Title);
  j["description"] = std::move(p.Description);
  j["requirements"] = std::move(p.Requirements);
  j["created_at"] = FormatRFC3339(p.CreatedAt);
  j["updated_at"] = FormatRFC3339(p.UpdatedAt);
  if (!p.Tasks.empty()) {
    ordered_json list = ordered_json::array();
    list.get_ref<ordered_json::array_t&>().reserve(p.Tasks.size());
    // t is an lvalue here; without std::move the copying overload would duplicate each task with
    // all its messages.
    for (auto& t : p.Tasks) list.push_back(ToJson(std::move(t)));
    j["tasks"] = std::move(list);
  }
  return j;
}

ordered_json ToJson(const TaskMessageRecord& m) {
  ordered_json j = ordered_json::object();
  j["done"] = m.Done;
  j["id"] = m.ID;
  j["task_id"] = m.TaskID;
  j["project_id"] = m.ProjectID;
  j["shell_type"] = m.ShellType;
  j["shell_name"] = m.ShellName;
  j["msg_type"] = m.MsgType;
  j["content"] = m.Content;
  // The key is written even without model data, as an explicit null.
  j["ai_meta"] = m.AiMeta ? ToJson(*m.AiMeta) : ordered_json(nullptr);
  j["is_new_context"] = m.IsNewContext;
  j["created_at"] = FormatRFC3339(m.CreatedAt);
  return j;
}

ordered_json ToJson(const ChatAttachment& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.ID;
  j["task_id"] = a.TaskID;
  j["message_id"] = a.MessageID;
  j["filename"] = a.Filename;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["kind"] = a.Kind;
  j["created_at"] = FormatRFC3339(a.CreatedAt);
  return j;
}

ChatAttachmentPublic ChatAttachmentPublic::From(const ChatAttachment& a) {
  // The values are matched by position and must follow the declared field order; two swapped
  // strings would still compile.
  return ChatAttachmentPublic{a.ID, a.Filename, a.MimeType, a.Size, a.Kind, "/task/attachment/" + a.ID};
}

ordered_json ToJson(const ChatAttachmentPublic& a) {
  ordered_json j = ordered_json::object();
  j["id"] = a.ID;
  j["filename"] = a.Filename;
  j["mime_type"] = a.MimeType;
  j["size"] = a.Size;
  j["kind"] = a.Kind;
  j["url"] = a.URL;
  return j;
}

ordered_json ToJson(const ShellType& s) {
  ordered_json j = ordered_json::object();
  j["type"] = s.Type;
  j["ssh_index"] = s.SSHIndex;
  return j;
}

Result<TaskMessageRecord> TaskMessageRecordFromJson(const ordered_json& j) {
  if (!j.is_object()) return Fail("task message: expected an object");
  TaskMessageRecord m;
  Reader r(j);
  r.Bool("done", m.Done);
  r.Integer("id", m.ID);
  r.Text("task_id", m.TaskID);
  r.Text("project_id", m.ProjectID);
  r.Text("shell_type", m.ShellType);
  r.Text("shell_name", m.ShellName);
  r.Text("msg_type", m.MsgType);
  r.Text("content", m.Content);
  r.Bool("is_new_context", m.IsNewContext);
  r.Time("created_at", m.CreatedAt);
  if (auto s = r.Done(); !s) return Fail(s.error());
  // An absent or null "ai_meta" leaves the optional empty, while {} gives a present AiMeta with
  // default values.
  if (const ordered_json* meta = r.Raw("ai_meta")) {
    auto parsed = AiMetaFromJson(*meta);
    if (!parsed) return Fail(parsed.error());
    m.AiMeta = std::move(*parsed);
  }
  return m;
}

Result<ShellType> ShellTypeFromJson(const ordered_json& j) {
  if (!j.is_object()) return Fail("expected a JSON object");
  ShellType s;
  Reader r(j);
  r.Text("type", s.Type);
  r.Integer("ssh_index", s.SSHIndex);
  if (auto st = r.Done(); !st) return Fail(st.error());
  // A missing key, a null and "" all end here; a value of another type has already failed at Done.
  if (s.Type.empty()) return Fail("\"type\" is required");
  return s;
}

// No recursion: ToJson returns an ordered_json, so this is a plain move assignment that does not
// come back to to_json.
void to_json(ordered_json& j, const AiMeta& v) { j = ToJson(v); }
void to_json(ordered_json& j, const ProjectRecord& v) { j = ToJson(v); }
void to_json(ordered_json& j, const TaskRecord& v) { j = ToJson(v); }
void to_json(ordered_json& j, const TaskMessageRecord& v) { j = ToJson(v); }
void to_json(ordered_json& j, const ChatAttachment& v) { j = ToJson(v); }
void to_json(ordered_json& j, const ChatAttachmentPublic& v) { j = ToJson(v); }
void to_json(ordered_json& j, const ShellType& v) { j = ToJson(v); }

}  // namespace qmt
