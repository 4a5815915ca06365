#pragma once
// Hands ask mode its runs for speech and image-generation models (agent/speech.h,
// agent/image_gen.h). Called once at start-up, before the first input.
namespace qmt {

void InstallMediaRunners();

}  // namespace qmt
