/*
 * Connects ask mode to the image and speech runs by registering one callback for each. Both build
 * the media task from the bot's ids; the image callback ignores the speech input, while the speech
 * callback passes it on.
 */
#include "agent/media_models.h"

#include "agent/ask_mode.h"
#include "agent/image_gen.h"
#include "agent/speech.h"

namespace qmt {

void InstallMediaRunners() {
  SetAskMediaRunners(
      [](const CancelTokenPtr& token, AiBot& bot, const std::string& providerId, const std::string& model,
         const MiMoTTSInput*, const Emit& emit) {
        return RunZImageForTask(token.get(), MediaTask{bot.TaskID, bot.ProjectID}, providerId, model, emit);
      },
      [](const CancelTokenPtr& token, AiBot& bot, const std::string& providerId, const std::string& model,
         const MiMoTTSInput* tts, const Emit& emit) {
        return RunTTSChatForTask(token.get(), MediaTask{bot.TaskID, bot.ProjectID}, providerId, model, tts, emit);
      });
}

}  // namespace qmt
