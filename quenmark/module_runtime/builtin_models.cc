#include "quenmark/module_runtime/model_registry.h"

#include "quenmark/models/agent_skill/agent_skill_biz_model.h"
#include "quenmark/models/ai_pic_edit/ai_pic_edit_models_registration.h"
#include "quenmark/models/audio/audio_models_registration.h"
#include "quenmark/models/biz_model_family.h"
#include "quenmark/models/call/call_models_registration.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/chat/chat_view_models_registration.h"
#include "quenmark/models/example/example_models_registration.h"
#include "quenmark/models/favorite/favorite_biz_model.h"
#include "quenmark/models/log/log_models_registration.h"
#include "quenmark/models/memory/memory_models_registration.h"
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"
#include "quenmark/models/photo_correct/photo_correct_biz_model_impl.h"
#include "quenmark/models/project/project_biz_model.h"
#include "quenmark/models/project/project_knowledge_biz_model.h"
#include "quenmark/models/project/project_novice_guidance_biz_model.h"
#include "quenmark/models/push_notification/push_notification_biz_model.h"
#include "quenmark/models/recommend/recommend_models_registration.h"
#include "quenmark/models/tones/tone_view_models_registration.h"
#include "quenmark/models/tones/tones_models_registration.h"
#include "quenmark/models/web/web_models_registration.h"

namespace tv {

void RegisterBuiltinModels(ModelBindings& bindings) {
  // One Register<X>Models(bindings) call per subsystem that builds models.
  RegisterAppCommonBizModels(bindings);
  RegisterProjectModels(bindings);
  RegisterProjectGuidanceAndPartnerModels(bindings);
  RegisterProjectKnowledgeModels(bindings);
  RegisterFavoriteModels(bindings);
  RegisterAgentSkillAndCacheBizModels(bindings);
  Chat::RegisterChatModels(bindings);
  Chat::RegisterChatViewModels(bindings);
  PhotoCorrect::RegisterPhotoCorrectModels(bindings);
  PhotoAnswer::RegisterPhotoAnswerModels(bindings);
  Log::RegisterLogAndFailOverModels(bindings);
  Example::RegisterExampleModels(bindings);
  Web::RegisterWebModels(bindings);
  AiPicEdit::RegisterAiPicEditModels(bindings);
  Memory::RegisterMemoryModels(bindings);
  Recommend::RegisterRecommendModels(bindings);
  RegisterNoticeBizModels(bindings);
  RegisterCallModels(bindings);
  RegisterTonesModels(bindings);
  RegisterAudioModels(bindings);
  Tones::RegisterToneViewModels(bindings);
}

}  // namespace tv
