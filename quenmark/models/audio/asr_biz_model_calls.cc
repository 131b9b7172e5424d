#include "quenmark/models/audio/asr_biz_model_calls.h"

#include <cstdint>

#include "kevda/framework/mvvm/model.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Audio::asr_calls {

kevda::BaseModel* Model() {
  return BizModelOf(kModelName);
}

uint64_t SubscriberKey(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

SessionState GetSessionState(kevda::BaseModel& model,
                             const std::string& session_id) {
  base::variant::Variant result(base::variant::kVariantTypeMap);
  CallWithSession(model, kMethodSessionState, session_id, &result);
  SessionState state;
  state.processed =
      static_cast<int32_t>(result.GetInteger("state")) == kSessionProcessed;
  state.unprocessed = result.GetBoolean("is_unprocessed");
  return state;
}

bool CallWithSession(kevda::BaseModel& model,
                     int method,
                     const std::string& session_id,
                     base::variant::Variant* result) {
  base::variant::Variant args(base::variant::kVariantTypeMap);
  args.Set("session_id", base::variant::Variant(session_id));
  base::variant::Variant ignored;
  return model.Call(method, &args, result ? result : &ignored);
}

const char* Flag(bool value) {
  return value ? "1" : "0";
}

}  // namespace tv::Audio::asr_calls
