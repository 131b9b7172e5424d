// The typed "kCall": what the call page's view models share about the call
// that is under way and about each agent's call configuration. It keeps the
// current agent, session and trace ids (with the time the trace id was set),
// the report data of the page entry and one configuration per agent fetched
// through the media service's call controller; it turns the page-level
// signals that one view model raises (toast, exit, reconnect, recommendation
// visibility) into typed events others observe; and it hands pause and
// resume of the assistant's voice, the background-music file and the voice
// flag of the call to the call controller, and call-page events to the
// analytics model.
//
// It is not the legacy "kCall" of the business-model table, which drives the
// call; it only listens to that model's disconnect event and asks it whether
// video is on.
//
// Lives on kevda's main looper: the view models call it there and the call
// controller answers there.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "quenmark/generated/call/call_type_models.h"

namespace kevda {
class Model;
struct CallConfigResponse;
}  // namespace kevda

namespace tv::Call {

class CallBizModelImpl : public CallBizModelStub {
 public:
  CallBizModelImpl();
  ~CallBizModelImpl() override;

  // The answer of FetchCallConfig while the media service or its call
  // controller is missing: the caller learns at once and can retry.
  static constexpr int32_t kNoControllerCode = -1;
  static constexpr char kNoControllerMessage[] = "call controller not found";

  // The configuration the call controller's reply carries, field by field.
  static CallConfig ConfigFromResponse(const kevda::CallConfigResponse& reply);

 protected:
  // Listens to the legacy "kCall"'s disconnect event, keyed by this model.
  void OnInitialize() override;
  void OnUnInitialize() override;

  ExitCallUIResult OnInvokeCallExitCallUI(ExitCallUIArgs&& args) override;
  GetCurrentCallCommonInfoResult OnInvokeCallGetCurrentCallCommonInfo(
      GetCurrentCallCommonInfoArgs&& args) override;
  MarkCallCreatedResult OnInvokeCallMarkCallCreated(
      MarkCallCreatedArgs&& args) override;
  MarkCallDisposedResult OnInvokeCallMarkCallDisposed(
      MarkCallDisposedArgs&& args) override;
  PauseAudioPlayResult OnInvokeCallPauseAudioPlay(
      PauseAudioPlayArgs&& args) override;
  ResumeAudioPlayResult OnInvokeCallResumeAudioPlay(
      ResumeAudioPlayArgs&& args) override;
  SetCurrentCallSessionIdResult OnInvokeCallSetCurrentCallSessionId(
      SetCurrentCallSessionIdArgs&& args) override;
  SetCurrentCallTraceIdResult OnInvokeCallSetCurrentCallTraceId(
      SetCurrentCallTraceIdArgs&& args) override;
  SetCurrentCallAgentIdResult OnInvokeCallSetCurrentCallAgentId(
      SetCurrentCallAgentIdArgs&& args) override;
  ShowToastResult OnInvokeCallShowToast(ShowToastArgs&& args) override;
  SetCurrentReportDataResult OnInvokeCallSetCurrentReportData(
      SetCurrentReportDataArgs&& args) override;
  ReportCallEventResult OnInvokeCallReportCallEvent(
      ReportCallEventArgs&& args) override;
  ReconnectResult OnInvokeCallReconnect(ReconnectArgs&& args) override;
  GetRecommendListResult OnInvokeCallGetRecommendList(
      GetRecommendListArgs&& args) override;
  RecommendItemClickResult OnInvokeCallRecommendItemClick(
      RecommendItemClickArgs&& args) override;
  SetRecommendVisibleResult OnInvokeCallSetRecommendVisible(
      SetRecommendVisibleArgs&& args) override;
  GetIsMiravelOResult OnInvokeCallGetIsMiravelO(
      GetIsMiravelOArgs&& args) override;
  GetIsRecommendEnableResult OnInvokeCallGetIsRecommendEnable(
      GetIsRecommendEnableArgs&& args) override;
  // `main_state` is kept; `sub_state` is non-zero while the assistant's
  // voice answer runs, which the call controller needs for its background
  // sound.
  UpdateCallStatusResult OnInvokeCallUpdateCallStatus(
      UpdateCallStatusArgs&& args) override;
  GetTTSConfigResult OnInvokeCallGetTTSConfig(GetTTSConfigArgs&& args) override;
  GetVideoPhoneConfigResult OnInvokeCallGetVideoPhoneConfig(
      GetVideoPhoneConfigArgs&& args) override;
  GetVoiceCallConfigResult OnInvokeCallGetVoiceCallConfig(
      GetVoiceCallConfigArgs&& args) override;
  SetBgmFileConfigResult OnInvokeCallSetBgmFileConfig(
      SetBgmFileConfigArgs&& args) override;
  void OnInvokeAsyncCallFetchCallConfig(
      kevda::AsyncCall<FetchCallConfigArgs, FetchCallConfigResult&&> call)
      override;

 private:
  // The cached configuration of `agent_id`, or null with the reason logged
  // (nothing is logged while the cache is empty).
  const CallConfig* CachedConfig(const std::string& agent_id) const;
  void StopListeningToLegacyModel();

  base::threading::LooperChecker checker_{"CallBizModelImpl"};
  std::string current_session_id_;
  std::string current_trace_id_;
  std::string current_agent_id_;
  ReportData current_report_data_;
  int64_t trace_id_set_time_ = 0;
  int32_t main_state_ = 0;
  std::vector<CallRecommendInfo> recommend_list_;
  std::unordered_map<std::string, CallConfig> call_configs_;
  // The legacy model whose disconnect event this model listens to.
  std::weak_ptr<kevda::Model> legacy_call_;
};

}  // namespace tv::Call
