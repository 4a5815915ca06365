#pragma once
// The speech and image-generation models as ask mode serves them (agent/speech.h,
// agent/image_gen.h).
#include <string>

namespace qmt {

// The task a media run works for: its records and its files.
struct MediaTask {
  std::string taskId;
  std::string projectId;
};

// Hands ask mode its runs for speech and image-generation models. Called once at
// start-up, before the first input.
void InstallMediaRunners();

}  // namespace qmt
