// The main area of the voice and video call page. It sets up the call
// context, connects the call with the user's agent and connects it again
// after a failure, carries the toasts the call models raise to the page, and
// keeps the page told of the video state, the recommendation list's
// visibility, the tone selector's style and the identifiers of the call.
//
// A connect attempt fetches the agent's call configuration once through the
// typed "kCall" (a successful one is kept for the view model's life), builds
// the legacy "kCall"'s connect map from the page's parameters, the
// configuration and the selected tone, tags the attempt with a trace id,
// reports the attempt's measures and connects. A configuration carrying the
// security stop is still connected, then shown and disconnected shortly
// after.
//
// Lives on kevda's main looper: the page's actions, the models' events, the
// fetch's completion and the delayed disconnect all arrive there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/generic_error.h"
#include "quenmark/generated/call/call_records.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/call/call_view_models.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/models/call/call_state_manager.h"

namespace tv::Call {

class CallMainViewModelImpl : public CallMainViewModelStub,
                              public CallStateManager {
 public:
  // Toasts this view model raises.
  static constexpr int32_t kToastNoNetwork = 14;
  static constexpr int32_t kToastSecurityStop = 16;
  // A configuration with this voice-call error code is stopped.
  static constexpr int32_t kSecurityErrorCode = 21005;
  // How long the security stop's toast shows before the call ends.
  static constexpr uint64_t kSecurityStopDelayMs = 2000;
  // The tone selector style whose calls carry background music.
  static constexpr int64_t kUiStyleWithBgm = 1;

  CallMainViewModelImpl();
  ~CallMainViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;

  void HandleInitContext(InitContextArgs&& args) override;
  void HandleConnect(ConnectArgs&& args) override;
  void HandleClickReConnect(ClickReConnectArgs&& args) override;
  void HandleShowToast(ShowToastArgs&& args) override;

  // The main and sub state are read when needed; a change needs no work.
  void OnStateChanged() override {}

 private:
  using FetchJob = kevda::AsyncJob<CallBizModelStub::FetchCallConfigResult,
                                   kevda::GenericError>;

  // The measures of one connect attempt, as the legacy model's report of
  // it takes them.
  struct ReportConnectInfo {
    std::string trace_id;
    uint64_t begin_time = 0;  // tick clock, ms
    int32_t error_code = 0;   // 0 none, 2 security stop, 4 fetch failed
    uint64_t fetch_call_config_cost = 0;  // wall clock, ms
    bool from_connect = false;
  };
  static constexpr int32_t kReportFetchFailed = 4;
  static constexpr int32_t kReportSecurityStop = 2;

  // Events of the type models.
  void OnShowToastEvent(const CallBizModelStub::OnShowToastEvent& event);
  void OnReconnectEvent(const CallBizModelStub::OnReconnectEvent& event);
  void OnRecommendVisibleEvent(
      const CallBizModelStub::OnRecommendVisibleEvent& event);
  void OnSelectToneChangedEvent(
      const Tones::TonesBizModelStub::OnSelectToneChangedEvent& event);
  void OnUiStyleChangedEvent(
      const Tones::TonesBizModelStub::OnUiStyleChangedEvent& event);
  // Events of the legacy model.
  void OnVideoStateChanged(const base::variant::Variant* params);
  void OnNeedStartCallIntercept(const base::variant::Variant* params);

  // The connection sequence.
  void PrepareConnect(bool from_connect);
  void FetchCallConfig();
  void OnFetchCallConfigResult(
      const CallBizModelStub::FetchCallConfigResult& result,
      int64_t start_ms);
  bool CheckFetchCallConfigResult();
  void TryConnect();
  void CallSetReportConnectInfo();
  void HandleVoiceCallSecurityError(const std::string& message);
  void RefreshVideoOnState();
  void ReportToneSettings();
  void ReportPageEnter();

  // Whether a configuration fetch is under way.
  bool IsFetchRunning() const;

  base::threading::LooperChecker checker_{"CallMainViewModelImpl"};
  // The legacy model's connect arguments: the page's parameters, completed
  // by each attempt.
  base::variant::Variant connect_map_{base::variant::kVariantTypeMap};
  // No value while no fetch has completed since the last one started.
  std::optional<bool> fetch_call_config_result_;
  CallConfig call_config_;
  bool first_connect_reported_ = false;
  ReportConnectInfo report_connect_info_;
  // The fetch under way, if any: a second attempt waits for it instead of
  // starting another.
  std::weak_ptr<FetchJob> fetch_job_;
  // Counts completed fetches, so that an attempt whose fetch completed at
  // once does not connect twice.
  uint64_t fetch_completions_ = 0;
};

}  // namespace tv::Call
