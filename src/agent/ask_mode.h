#pragma once
// Ask mode: the chat side of a task. The model answers without tools; its answer is
// streamed and published as transient records carrying the whole text so far, then
// stored complete as one "result" record. Image-generation models are handed to
// agent/image_gen.h, speech models to agent/speech.h.
#include <functional>
#include <string>

#include "agent/agent_run.h"
#include "agent/input.h"
#include "agent/record_path.h"
#include "core/cancel_token.h"
#include "core/error.h"

namespace qmt {

class HistorySource;

// The run of an ask-mode input (called by AgentRun).
void runAskMode(const AgentRunEnv& env, const InputMessage& input, std::string systemText);

// What a speech or image-generation run is given. Its records go through `emit`,
// which stores them (the record carries its id afterwards) and pushes them. An error
// of such a run becomes the failure record (or the cancellation record when the error
// or the token is a cancellation).
struct AskMediaRequest {
  CancelToken* token = nullptr;
  std::string projectId;
  std::string taskId;
  std::string providerId;
  std::string model;
  const MiMoTTSInput* tts = nullptr;  // the speech request, for speech models
  HistorySource* history = nullptr;   // the task's records (the prompt of an image)
  Emit emit;
};

}  // namespace qmt
