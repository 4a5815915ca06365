// Conversion of stored records into conversation entries and the repair of tool-call
// sequences. Pure functions; the database loading lives in history.cpp.
#include <map>
#include <string>
#include <vector>

#include "agent/history_internal.h"
#include "agent/text_util.h"
#include "core/json_parse.h"

namespace qmt {

namespace {

bool isAssistantWithCalls(const LLMMessage& e) { return e.Role == "assistant" && !e.ToolCalls.empty(); }

LLMMessage placeholderFor(const LLMToolCall& call) {
  LLMMessage p;
  p.Role = "tool";
  p.Content = std::string(kMissingToolResultText);
  p.ToolCallID = call.ID;
  p.ToolName = call.Function.Name;
  return p;
}

// Moves approval notes that sit inside the run of results following an assistant
// entry with tool calls behind that run. The notes are stored while the calls are
// being answered, so without this they would cut the results off from their call.
std::vector<LLMMessage> moveApprovalNotesBehindResults(std::vector<LLMMessage> entries) {
  std::vector<LLMMessage> out;
  out.reserve(entries.size());
  size_t i = 0;
  while (i < entries.size()) {
    if (!isAssistantWithCalls(entries[i])) {
      out.push_back(std::move(entries[i]));
      ++i;
      continue;
    }
    out.push_back(std::move(entries[i]));
    size_t j = i + 1;
    std::vector<LLMMessage> notes;
    while (j < entries.size() && (entries[j].Role == "tool" || isApprovalNoteEntry(entries[j]))) {
      if (entries[j].Role == "tool") {
        out.push_back(std::move(entries[j]));
      } else {
        notes.push_back(std::move(entries[j]));
      }
      ++j;
    }
    for (auto& n : notes) out.push_back(std::move(n));
    i = j;
  }
  return out;
}

}  // namespace

bool isApprovalNoteEntry(const LLMMessage& entry) {
  return entry.Role == "user" && entry.Content.starts_with("【命令确认-");
}

std::vector<nlohmann::ordered_json> ToolCallsToMeta(const std::vector<LLMToolCall>& calls) {
  std::vector<nlohmann::ordered_json> out;
  out.reserve(calls.size());
  for (const auto& c : calls) {
    // Keep the stored key order id, type, function{index, name, arguments}.
    nlohmann::ordered_json o;
    o["id"] = c.ID;
    o["type"] = c.Type;
    nlohmann::ordered_json f;
    f["index"] = c.Function.Index;
    f["name"] = c.Function.Name;
    // The arguments come from the model: parsed with the nesting bound (as text when
    // they are not JSON, or nest deeper), never copied or written out unbounded.
    f["arguments"] = c.Function.Arguments.empty() ? nlohmann::ordered_json(nullptr)
                                                  : OrderedJsonOrText(c.Function.Arguments);
    o["function"] = std::move(f);
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<LLMToolCall> ToolCallsFromMeta(const std::vector<nlohmann::ordered_json>& stored) {
  std::vector<LLMToolCall> out;
  out.reserve(stored.size());
  for (const auto& o : stored) {
    try {
      LLMToolCall c = nlohmann::json(o).get<LLMToolCall>();
      out.push_back(std::move(c));
    } catch (const std::exception&) {
      // A damaged stored call is left out; the repair then treats its result as
      // unclaimed.
    }
  }
  return out;
}

bool taskRecordToLLMMessage(const TaskMessageRecord& r, LLMMessage& out) {
  out = LLMMessage{};
  const auto& meta = r.AiMeta;
  if (r.MsgType == MsgType::kUser) {
    out.Role = "user";
    out.Content = r.Content;
    if (meta) {
      out.Images = meta->Images;
      out.ImageMimes = meta->ImageMimes;
    }
    return true;
  }
  if (r.MsgType == MsgType::kAssistant) {
    out.Role = "assistant";
    out.Content = r.Content;
    if (meta) {
      out.Thinking = meta->Thinking;
      out.ToolCalls = ToolCallsFromMeta(meta->ToolCalls);
    }
    return true;
  }
  if (r.MsgType == MsgType::kResult) {
    out.Role = "assistant";
    out.Content = r.Content;
    if (meta) out.Thinking = meta->Thinking;
    return true;
  }
  if (r.MsgType == MsgType::kCommandResult || r.MsgType == MsgType::kError) {
    if (!meta || meta->ToolCallID.empty()) return false;
    out.Role = "tool";
    out.Content = r.Content;
    out.ToolCallID = meta->ToolCallID;
    out.ToolName = meta->FuncName;
    out.Images = meta->Images;
    out.ImageMimes = meta->ImageMimes;
    return true;
  }
  return false;
}

std::vector<LLMMessage> taskRecordsToHistory(const std::vector<TaskMessageRecord>& records) {
  std::vector<LLMMessage> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    LLMMessage e;
    if (taskRecordToLLMMessage(r, e)) out.push_back(std::move(e));
  }
  return out;
}

std::vector<LLMMessage> sanitizeToolMessagesForAPI(std::vector<LLMMessage> entries) {
  if (entries.empty()) return entries;
  entries = moveApprovalNotesBehindResults(std::move(entries));
  std::vector<LLMMessage> kept;
  kept.reserve(entries.size());
  for (auto& e : entries) {
    if (e.Role == "tool") {
      if (kept.empty()) continue;
      const auto& last = kept.back();
      if (!(isAssistantWithCalls(last) || last.Role == "tool")) continue;
    }
    kept.push_back(std::move(e));
  }
  return completeToolCallSequences(kept);
}

std::vector<LLMMessage> completeToolCallSequences(const std::vector<LLMMessage>& entries) {
  std::vector<LLMMessage> out;
  out.reserve(entries.size());
  size_t i = 0;
  while (i < entries.size()) {
    const auto& e = entries[i];
    if (!isAssistantWithCalls(e)) {
      out.push_back(e);
      ++i;
      continue;
    }
    std::map<std::string, const LLMMessage*> byId;
    std::vector<const LLMMessage*> noId;
    size_t j = i + 1;
    for (; j < entries.size() && entries[j].Role == "tool"; ++j) {
      std::string id = TrimSpace(entries[j].ToolCallID);
      if (id.empty()) {
        noId.push_back(&entries[j]);
      } else {
        byId.emplace(std::move(id), &entries[j]);  // the first entry of an id wins
      }
    }
    if (!byId.empty() || !noId.empty() || !out.empty()) {
      out.push_back(e);
      size_t nextNoId = 0;
      for (const auto& call : e.ToolCalls) {
        std::string id = TrimSpace(call.ID);
        const LLMMessage* found = nullptr;
        if (!id.empty()) {
          auto it = byId.find(id);
          if (it != byId.end()) found = it->second;
        } else if (nextNoId < noId.size()) {
          found = noId[nextNoId++];
        }
        out.push_back(found ? *found : placeholderFor(call));
      }
    } else {
      LLMMessage bare = e;
      bare.ToolCalls.clear();
      out.push_back(std::move(bare));
    }
    i = j;
  }
  return out;
}

}  // namespace qmt
