// "kTones": the voices (tones) of the call page. It keeps the voice lists the
// server offers for an agent, fetched through the media service's tones
// controller (replaced only by a successful answer, dropped when the
// interface language changes); the voice the user picked in the current
// call; the voice actually in effect for the call, which is the pick, else
// the agent's configured call voice found in the lists (by id, then by its
// call category), else the first voice offered in calls; the call page's
// UI style that voice asks for; and whether the call page's tone selector
// is expanded. Every change is announced by a typed event.
//
// It follows the typed "kCall" for the current agent and its call
// configuration, and listens to that model's call-disposed and
// call-configuration events for as long as it lives. As the tones
// controller's delegate it relays the long connection's state.
//
// Without the tones controller a request is answered at once with a
// failure, so a caller never waits for an answer that cannot come.
//
// Lives on kevda's main looper: the view models call it there and the
// tones controller answers and notifies there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/services/media/tones_controller.h"
#include "quenmark/generated/tones/tones_type_models.h"

namespace kevda {
class AsyncScope;
}  // namespace kevda

namespace tv::Tones {

class TonesBizModelImpl : public TonesBizModelStub,
                          public kevda::TonesControllerDelegate {
 public:
  TonesBizModelImpl();
  ~TonesBizModelImpl() override;

  // The answer of a request while the media service or its tones
  // controller is missing.
  static constexpr int32_t kNoControllerCode = -1;
  static constexpr char kNoControllerMessage[] = "tones controller not found";

  // The service's voice lists as the page's records, in the service's order;
  // entries the service left empty are skipped.
  static TonesInfo InfoFromService(const kevda::TonesInfo& info);

  // kevda::TonesControllerDelegate.
  void OnTonesUpdateCompletion(
      const kevda::ResponseCommonInfo& result) override;
  void OnSignalConnectedChanged(bool connected) override;
  void OnLanguageChanged(const std::string& language) override;

 protected:
  // Subscribes to the typed "kCall" and becomes the tones controller's
  // delegate; OnUnInitialize undoes both.
  void OnInitialize() override;
  void OnUnInitialize() override;

  GetOnCallTonesResult OnInvokeCallGetOnCallTones(
      GetOnCallTonesArgs&& args) override;
  GetTtsTonesResult OnInvokeCallGetTtsTones(GetTtsTonesArgs&& args) override;
  GetUserTtsTonesResult OnInvokeCallGetUserTtsTones(
      GetUserTtsTonesArgs&& args) override;
  GetAgentTtsTonesResult OnInvokeCallGetAgentTtsTones(
      GetAgentTtsTonesArgs&& args) override;
  GetAllTonesResult OnInvokeCallGetAllTones(GetAllTonesArgs&& args) override;
  SetCallTonesSelectorExpandResult OnInvokeCallSetCallTonesSelectorExpand(
      SetCallTonesSelectorExpandArgs&& args) override;
  GetCallTonesSelectorExpandResult OnInvokeCallGetCallTonesSelectorExpand(
      GetCallTonesSelectorExpandArgs&& args) override;
  // Stores the pick at once and sends it to the server for the current
  // agent; the server's answer comes as OnSelectToneResponseEvent.
  SetUserSelectToneResult OnInvokeCallSetUserSelectTone(
      SetUserSelectToneArgs&& args) override;
  // Only `tone_id` and `source` are filled.
  GetSelectToneResult OnInvokeCallGetSelectTone(
      GetSelectToneArgs&& args) override;
  GetUIStyleResult OnInvokeCallGetUIStyle(GetUIStyleArgs&& args) override;
  void OnInvokeAsyncCallRequestTonesInfo(
      kevda::AsyncCall<RequestTonesInfoArgs, RequestTonesInfoResult&&> call)
      override;
  void OnInvokeAsyncCallUpdateTtsConfig(
      kevda::AsyncCall<UpdateTtsConfigArgs, UpdateTtsConfigResult&&> call)
      override;

 private:
  using UpdateCallback = std::function<void(UpdateTtsConfigResult&&)>;

  void OnCallDisposed();
  void OnCallConfigChanged();
  void OnTonesInfoAnswer(
      const kevda::ResponseCommonInfo& reply,
      const kevda::TonesInfo& info,
      std::function<void(RequestTonesInfoResult&&)> callback);
  // Stores `tone_id` for `agent_id` on the server; `callback` gets the
  // answer. An empty agent or tone id is refused without an answer.
  void UpdateTone(const std::string& agent_id,
                  const std::string& tone_id,
                  int32_t source,
                  int32_t top,
                  UpdateCallback callback);
  // Works out the voice in effect and announces a change.
  void UpdateActualSelectTone();
  void UpdateUIStyle(const std::string& tone_id);
  void StopBeingDelegate();

  base::threading::LooperChecker checker_{"TonesBizModelImpl"};
  std::optional<TonesInfo> tones_cache_;
  bool selector_expanded_ = false;
  bool call_config_received_ = false;
  TTSConfig user_selected_tone_;
  // Only `tone_id` and `source` are ever set.
  TTSConfig actual_selected_tone_;
  int64_t ui_style_ = 0;
  // Holds the subscriptions to the typed "kCall".
  std::shared_ptr<kevda::AsyncScope> scope_;
  // Whether this model is among the tones controller's delegates.
  bool delegate_ = false;
};

}  // namespace tv::Tones
