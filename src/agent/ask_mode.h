#pragma once
// Ask mode: the chat side of a task. The model answers without tools; its answer is
// streamed and published as transient records carrying the whole text so far, then
// stored complete as one "result" record. Image-generation and speech models are
// handed to their modules through the media runners below.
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
// which stores them (the record carries its id afterwards) and pushes them.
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
// An error return becomes the failure record (or the cancellation record when the
// error or the token is a cancellation).
using AskMediaRunner = std::function<Status(const AskMediaRequest& request)>;

// The hook of the speech and image-generation modules: they install their runners
// once at start-up. Until a runner is installed, such a model answers
// "当前版本暂不支持文生图模型" / "当前版本暂不支持语音合成模型".
void SetAskMediaRunners(AskMediaRunner imageGeneration, AskMediaRunner speech);

}  // namespace qmt
