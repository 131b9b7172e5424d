// View model 31: the tone name control of the call page. It shows the name
// of the voice the assistant speaks with in the call, whether the control is
// shown (only while the call offers tones), which way its arrow points (up
// while the call's tone list is open), the tones model's UI style, whether
// the call's video is on, and whether the page may show its voice guide
// (once the call is connected). It publishes the call's tones with their
// guide words, fetches the tones of the agent the page names (again, up to
// three times, when the tones model's connection comes back while the call
// still has none), and reports the control's exposure and clicks.
//
// Lives on kevda's main looper: the page's actions, the models' events and
// the tones request's answer arrive there.
#pragma once

#include <cstdint>
#include <string>

#include "base/threading/looper_checker.h"
#include "base/variant/variant.h"
#include "quenmark/generated/call/call_view_models.h"

namespace tv::Call {

class CallToneNameViewModelImpl : public CallToneNameViewModelStub {
 public:
  // The toast of a tone change the server refused.
  static constexpr int32_t kToastToneRefused = 8;
  // Tones requests the connection's return may start in the object's life.
  static constexpr int32_t kMaxRetries = 3;

  CallToneNameViewModelImpl();
  ~CallToneNameViewModelImpl() override;

 protected:
  void OnCreate() override;
  void OnDispose() override;

  void HandleSetAgentID(SetAgentIDArgs&& args) override;
  void HandleClick(ClickArgs&& args) override;
  void HandleShowVoiceGuideReport(ShowVoiceGuideReportArgs&& args) override;

  // Wall-clock milliseconds; a click's report tells the time since the
  // call's trace id was set.
  virtual int64_t NowMs() const;

 private:
  void RequestTonesData(const std::string& agent_id);
  // The tones model's connection came back.
  void OnPbConnected();
  void RetryReuqest();
  void RefreshTonesData();
  void RefreshSelectorExpand();
  void OnVideoState(const base::variant::Variant* payload);
  void OnCallStatus(const base::variant::Variant* payload);
  void ReportToneSettingsExposure();
  void ReportToneSettingsClick();

  base::threading::LooperChecker checker_{"CallToneNameViewModelImpl"};
  // The agent whose tones the page asked for; empty until it names one.
  std::string agent_id_;
  // Empty tone lists met when the connection came back; never reset.
  int32_t retry_count_ = 0;
};

}  // namespace tv::Call
