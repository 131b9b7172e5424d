#pragma once

#include "quenmark/module_runtime/model_registry.h"

namespace tv {

// Binds the legacy read-aloud model "kTTS", the read-aloud player (type
// 37) and the speech-input message view models (types 40 and 41), and lets
// the session-lock monitor find "kTTS".
void RegisterAudioModels(ModelBindings& bindings);

}  // namespace tv
