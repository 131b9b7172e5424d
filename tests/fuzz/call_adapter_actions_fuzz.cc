// What a call page sends the adapters of its view models, the voice
// selector outside the call its own and the chat page those of its
// speech-input messages: a view-model type, an action id and the action's
// text, read into the action's record by the generated adapter.
//
// Input: one byte chooses the type (the call types, the wrapper-only ones
// included), one byte the action id (as a signed byte, so that negative and
// unknown ids come too), the rest is the action's text. Contract: no text
// crashes an adapter; an action is accepted exactly when one record reached
// the view model, and only for a text that is a JSON object; a text field is
// accepted exactly when its member is a JSON string, and arrives unchanged;
// so does a pick's tone id inside its "tone_key" object. The camera
// button's scene is accepted only as a JSON integer or a JSON string. A
// cancel of a speech-input message is accepted only with both ids as JSON
// strings and "should_cache" as a JSON boolean, and all three arrive
// unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/framework/mvvm/view_model.h"
#include "quenmark/generated/audio/audio_view_models.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/generated/tones/tones_view_models.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/platform/desktop/platform_view_models_wrapper.h"

namespace {

// Later types are appended: the seeds' first bytes keep their types.
constexpr int kTypes[] = {19, 20, 21, 22, 23, 24, 25, 26, 29, 32,
                          33, 34, 36, 30, 31, 39, 27, 28, 40, 41};

// Takes whatever it is handed and keeps the last record's text field, if
// the record has one.
class TakingViewModel : public kevda::ViewModel {
 public:
  int handed = 0;
  bool has_text = false;
  std::string text;

 protected:
  bool OnHandle(int32_t, kevda::TypedActionArgs&& args) override {
    ++handed;
    using Debug = tv::Call::CallDebugViewModelStub;
    using Recommend = tv::Call::CallRecommendViewModelStub;
    has_text = true;
    if (auto* ip = dynamic_cast<Debug::SetIpConfigArgs*>(&args))
      text = ip->ip;
    else if (auto* mode = dynamic_cast<Debug::SetCallModeConfigArgs*>(&args))
      text = mode->call_mode;
    else if (auto* scene = dynamic_cast<Debug::SetSceneTypeConfigArgs*>(&args))
      text = scene->scene_type;
    else if (auto* item = dynamic_cast<Recommend::ClickItemArgs*>(&args))
      text = item->item_id;
    else if (auto* line = dynamic_cast<
                 tv::Call::CallSubtitleItemViewModelStub::InitContextArgs*>(
                 &args))
      text = line->session_id;
    else if (auto* agent = dynamic_cast<
                 tv::Call::CallToneNameViewModelStub::SetAgentIDArgs*>(&args))
      text = agent->agent_id;
    else if (auto* pick = dynamic_cast<
                 tv::Call::CallToneSelectorViewModelStub::SelectToneArgs*>(
                 &args))
      text = pick->tone_key.tone_id;
    else if (auto* voice = dynamic_cast<
                 tv::Tones::ToneSelectorViewModelStub::SelectToneArgs*>(&args))
      text = voice->tone_key.tone_id;
    else if (auto* message = dynamic_cast<
                 tv::Audio::ASRTemporaryMsgViewModelStub::InitContextArgs*>(
                 &args))
      text = message->session_id;
    else if (auto* conversation = dynamic_cast<
                 tv::Audio::AsrMsgHandleViewModelStub::SetConversationArgs*>(
                 &args))
      text = conversation->conversaion_id;
    else if (auto* cancel = dynamic_cast<
                 tv::Audio::AsrMsgHandleViewModelStub::CancelOrDeleteArgs*>(
                 &args))
      text = cancel->conversation_id + '\n' + cancel->session_id + '\n' +
             (cancel->should_cache ? "true" : "false");
    else
      has_text = false;
    return true;
  }
};

// The member an action of one text field reads, or "" for other actions.
std::string_view TextKey(int type, int action) {
  if (type == 33 && action == 3)
    return "ip";
  if (type == 33 && action == 4)
    return "call_mode";
  if (type == 33 && action == 5)
    return "scene_type";
  if (type == 36 && action == 0)
    return "item_id";
  if (type == 25 && action == 0)
    return "session_id";
  if (type == 31 && action == 0)
    return "agent_id";
  if (type == 40 && action == 0)
    return "session_id";
  if (type == 41 && action == 0)
    return "conversaion_id";
  return "";
}

// Whether the action is the camera button's, whose "scene" is a number.
bool IsOpenVideo(int type, int action) {
  return type == 28 && action == 1;
}

// Whether the action is a speech-input message's cancel, which reads two
// ids and a flag.
bool IsCancel(int type, int action) {
  return type == 41 && action == 1;
}

// Whether the action is a pick, whose tone id is "tone_id" inside
// "tone_key".
bool IsPick(int type, int action) {
  return (type == 30 || type == 39) && action == 0;
}

TakingViewModel& ViewModel() {
  static const std::shared_ptr<TakingViewModel> view_model = [] {
    // Refusals log; the log is not what is tried here.
    base::log::SetLogLevel(0);
    auto made = std::make_shared<TakingViewModel>();
    kevda::ViewModelInternalApi::Initialize(*made, 0, nullptr);
    kevda::ViewModelInternalApi::PerformCreate(*made, nullptr);
    return made;
  }();
  return *view_model;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const int type = kTypes[input.Byte() % (sizeof(kTypes) / sizeof(kTypes[0]))];
  const int action = static_cast<int8_t>(input.Byte());
  const std::string text(input.Rest());
  auto found = tv::ViewModelWrappers().find(type);
  FUZZ_CHECK(found != tv::ViewModelWrappers().end() && found->second,
             "every call type has its adapter from load on");
  TakingViewModel& view_model = ViewModel();
  view_model.handed = 0;
  view_model.has_text = false;
  const bool accepted =
      found->second->HandleVmAction(&view_model, action, text);
  FUZZ_CHECK(view_model.handed == (accepted ? 1 : 0),
             "an accepted action hands over one record, a refused one none");
  if (!accepted)
    return 0;
  base::json::JsonValue object;
  FUZZ_CHECK(object.ParseFromJson(text, text.size(), 2, true) ==
                     base::json::kJsonParseOk &&
                 object.IsObject(),
             "only a JSON object is accepted");
  const std::string_view key = TextKey(type, action);
  if (!key.empty()) {
    FUZZ_CHECK(object.Contain(key) && object[key].IsString(),
               "a text field is accepted only as a JSON string");
    FUZZ_CHECK(view_model.has_text && view_model.text == object[key].AsString(),
               "the text arrives unchanged");
  }
  if (IsOpenVideo(type, action)) {
    FUZZ_CHECK(object.Contain("scene") &&
                   (object["scene"].IsInteger() || object["scene"].IsString()),
               "a scene is accepted only as a JSON integer or string");
  }
  if (IsCancel(type, action)) {
    FUZZ_CHECK(object.Contain("conversation_id") &&
                   object["conversation_id"].IsString() &&
                   object.Contain("session_id") &&
                   object["session_id"].IsString() &&
                   object.Contain("should_cache") &&
                   object["should_cache"].IsBoolean(),
               "a cancel is accepted only with its ids as JSON strings and "
               "its flag as a JSON boolean");
    FUZZ_CHECK(
        view_model.has_text &&
            view_model.text ==
                object["conversation_id"].AsString() + '\n' +
                    object["session_id"].AsString() + '\n' +
                    (object["should_cache"].AsBoolean() ? "true" : "false"),
        "the ids and the flag arrive unchanged");
  }
  if (IsPick(type, action)) {
    FUZZ_CHECK(object.Contain("tone_key") && object["tone_key"].IsObject() &&
                   object["tone_key"].Contain("tone_id") &&
                   object["tone_key"]["tone_id"].IsString(),
               "a pick is accepted only with its tone id as a JSON string");
    FUZZ_CHECK(view_model.has_text &&
                   view_model.text == object["tone_key"]["tone_id"].AsString(),
               "the tone id arrives unchanged");
  }
  return 0;
}
