#pragma once
// Internal to the history: the steps of the rebuild, exposed for its tests.
#include <vector>

#include "agent/history.h"

namespace qmt {

// One record as a conversation entry; false when the record takes no part in it.
bool taskRecordToLLMMessage(const TaskMessageRecord& record, LLMMessage& out);

// Pairs every requested tool call with exactly one tool entry, in call order; missing
// results become placeholders, unclaimed tool entries are dropped.
std::vector<LLMMessage> completeToolCallSequences(const std::vector<LLMMessage>& entries);

// True for the user entry of an approval note ("【命令确认-..." text).
bool isApprovalNoteEntry(const LLMMessage& entry);

// Stored tool calls back in the chat client's form; a damaged one is left out.
std::vector<LLMToolCall> ToolCallsFromMeta(const std::vector<nlohmann::ordered_json>& stored);

}  // namespace qmt
