// Tests only: the voice selectors (view models 30 and 39) and the call's tone
// name (31) as a page meets them, through the exported view-model functions,
// over a module runtime of the test's own:
//
// - "kTones": TonesModelStandIn, which holds the tone information a case
//   gives it, keeps the user's pick and the selector's flag as the model
//   does, fires the model's events on cue and answers its two requests when
//   the case says so;
// - "kAgentDetail": AgentDetailStandIn, whose detail fetches the case answers;
// - the typed "kCall" (the real one, with its reports, toasts and the
//   pause/resume of the assistant's voice noted and the call's common
//   information a case may script) and "kAudio" (the real one, its calls
//   noted);
// - the legacy "kCall" as far as these view models hear it: its video-state
//   and call-status events, fired on cue;
// - the real "kNetworkDetect", told of connectivity changes as the network
//   layer tells it.
//
// The stand-ins note what they are asked in one journal, in order. They live
// on kevda's main looper, where the view models call them; cases reach them
// through OnMain / FromMain. TonePageTest holds the page's side (handles,
// actions, state values) over any fixture that runs kevda's main looper.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "base/threading/looper.h"
#include "base/variant/variant.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "quenmark/generated/agent/agent_type_models.h"
#include "quenmark/generated/biz_model_methods.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/include/quenmark_exports.h"
#include "quenmark/models/adapter_texts_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/call/audio_video_type_models.h"
#include "quenmark/models/call/recording_call_models_for_test.h"
#include "quenmark/models/network_detect/network_detect_biz_model.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/user_tones.h"
#include "quenmark/platform/desktop/user_tones_for_test.h"
#include "util/networkinfo/network_info.h"

namespace tv::Tones::test {

// What the stand-ins were asked, in order: "<model>.<what>[=<values>]".
// Written on the main looper, read from the test's thread.
class Journal {
 public:
  static Journal& Get() {
    static Journal journal;
    return journal;
  }
  void Note(std::string entry) {
    std::lock_guard<std::mutex> guard(lock_);
    entries_.push_back(std::move(entry));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex lock_;
  std::vector<std::string> entries_;
};

inline std::string Flag(bool value) {
  return value ? "1" : "0";
}

// "kTones" as far as the tone view models ask it.
class TonesModelStandIn : public TonesBizModelStub {
 public:
  static TonesModelStandIn* Current() {
    return dynamic_cast<TonesModelStandIn*>(TypeModelOf("kTones"));
  }

  // What the model holds from now on, without an event.
  void Hold(TonesInfo info) { info_ = std::move(info); }
  void HoldSelection(const std::string& tone_id, int32_t source) {
    selected_.tone_id = tone_id;
    selected_.source = source;
  }
  void HoldExpand(bool expand) { expand_ = expand; }
  void HoldStyle(int64_t style) { style_ = style; }
  const TonesInfo& info() const { return info_; }

  // The model's announcements.
  void AnnounceTones(TonesInfo info) {
    info_ = std::move(info);
    FireEvent(kEventOnTonesInfoChangedEvent,
              std::make_unique<OnTonesInfoChangedEvent>());
  }
  void AnnounceSelection(const std::string& tone_id, int32_t source) {
    HoldSelection(tone_id, source);
    FireEvent(kEventOnSelectToneChangedEvent,
              std::make_unique<OnSelectToneChangedEvent>());
  }
  void AnnounceExpand(bool expand) {
    expand_ = expand;
    auto event = std::make_unique<OnCallTonesSelectorExpandStateChangedEvent>();
    event->expand = expand;
    FireEvent(kEventOnCallTonesSelectorExpandStateChangedEvent,
              std::move(event));
  }
  void AnnounceStyle(int64_t style) {
    style_ = style;
    auto event = std::make_unique<OnUiStyleChangedEvent>();
    event->ui_style = style;
    FireEvent(kEventOnUiStyleChangedEvent, std::move(event));
  }
  void AnnounceConnection(bool connected) {
    auto event = std::make_unique<OnPbConnnectedEvent>();
    event->connected = connected;
    FireEvent(kEventOnPbConnnectedEvent, std::move(event));
  }
  void AnnounceToneResponse(bool success) {
    auto event = std::make_unique<OnSelectToneResponseEvent>();
    event->success = success;
    FireEvent(kEventOnSelectToneResponseEvent, std::move(event));
  }

  // Answers the oldest tones request: a success stores `info` and announces
  // it before the caller hears. False when none is waiting.
  // With `announce` false the information is stored silently, so that only
  // the answer tells the caller of it.
  bool AnswerTonesRequest(bool success,
                          TonesInfo info = {},
                          bool announce = true) {
    if (tones_requests_.empty())
      return false;
    auto call = std::move(tones_requests_.front());
    tones_requests_.erase(tones_requests_.begin());
    RequestTonesInfoResult result;
    result.result.success = success;
    if (success) {
      result.tones_info = info;
      if (announce)
        AnnounceTones(std::move(info));
      else
        info_ = std::move(info);
    }
    call.callback(std::move(result));
    return true;
  }
  bool AnswerUpdate(bool success) {
    if (updates_.empty())
      return false;
    auto call = std::move(updates_.front());
    updates_.erase(updates_.begin());
    UpdateTtsConfigResult result;
    result.result.success = success;
    call.callback(std::move(result));
    return true;
  }
  size_t waiting_tones_requests() const { return tones_requests_.size(); }

 protected:
  GetOnCallTonesResult OnInvokeCallGetOnCallTones(
      GetOnCallTonesArgs&&) override {
    GetOnCallTonesResult result;
    result.tones = info_.on_call_tones;
    return result;
  }
  GetTtsTonesResult OnInvokeCallGetTtsTones(GetTtsTonesArgs&&) override {
    GetTtsTonesResult result;
    result.tones = info_.tts_tones;
    return result;
  }
  GetUserTtsTonesResult OnInvokeCallGetUserTtsTones(
      GetUserTtsTonesArgs&&) override {
    GetUserTtsTonesResult result;
    result.tones = info_.user_tts_tones;
    return result;
  }
  GetAgentTtsTonesResult OnInvokeCallGetAgentTtsTones(
      GetAgentTtsTonesArgs&&) override {
    GetAgentTtsTonesResult result;
    result.tones = info_.agent_tts_tones;
    return result;
  }
  GetAllTonesResult OnInvokeCallGetAllTones(GetAllTonesArgs&&) override {
    GetAllTonesResult result;
    result.tones_info = info_;
    return result;
  }
  SetCallTonesSelectorExpandResult OnInvokeCallSetCallTonesSelectorExpand(
      SetCallTonesSelectorExpandArgs&& args) override {
    Journal::Get().Note("tones.expand=" + Flag(args.expand));
    AnnounceExpand(args.expand);
    return {};
  }
  GetCallTonesSelectorExpandResult OnInvokeCallGetCallTonesSelectorExpand(
      GetCallTonesSelectorExpandArgs&&) override {
    GetCallTonesSelectorExpandResult result;
    result.expand = expand_;
    return result;
  }
  // Stores the pick and announces a changed tone in use, as the model does.
  SetUserSelectToneResult OnInvokeCallSetUserSelectTone(
      SetUserSelectToneArgs&& args) override {
    const TTSConfig& pick = args.tts_config;
    Journal::Get().Note("tones.select=" + pick.tone_id + "/" +
                        std::to_string(pick.source));
    if (pick.tone_id != selected_.tone_id || pick.source != selected_.source)
      AnnounceSelection(pick.tone_id, pick.source);
    return {};
  }
  GetSelectToneResult OnInvokeCallGetSelectTone(GetSelectToneArgs&&) override {
    GetSelectToneResult result;
    result.tts_config = selected_;
    return result;
  }
  GetUIStyleResult OnInvokeCallGetUIStyle(GetUIStyleArgs&&) override {
    GetUIStyleResult result;
    result.ui_style = style_;
    return result;
  }
  void OnInvokeAsyncCallRequestTonesInfo(
      kevda::AsyncCall<RequestTonesInfoArgs, RequestTonesInfoResult&&> call)
      override {
    Journal::Get().Note("tones.request=" + call.args.agent_id);
    tones_requests_.push_back(std::move(call));
  }
  void OnInvokeAsyncCallUpdateTtsConfig(
      kevda::AsyncCall<UpdateTtsConfigArgs, UpdateTtsConfigResult&&> call)
      override {
    const UpdateTtsConfigArgs& a = call.args;
    Journal::Get().Note("tones.update=" + a.agent_id + "/" +
                        std::to_string(a.top) + "/" + a.tone_id + "/" +
                        std::to_string(a.source));
    updates_.push_back(std::move(call));
  }

 private:
  TonesInfo info_;
  TTSConfig selected_;
  int64_t style_ = 0;
  bool expand_ = false;
  std::vector<kevda::AsyncCall<RequestTonesInfoArgs, RequestTonesInfoResult&&>>
      tones_requests_;
  std::vector<kevda::AsyncCall<UpdateTtsConfigArgs, UpdateTtsConfigResult&&>>
      updates_;
};

// "kAgentDetail" as far as the selector asks it: detail fetches the case
// answers in order.
class AgentDetailStandIn : public Agent::AgentDetailBizModelStub {
 public:
  static AgentDetailStandIn* Current() {
    return dynamic_cast<AgentDetailStandIn*>(TypeModelOf("kAgentDetail"));
  }
  // Answers the oldest fetch with the agent's voice; false when none waits.
  bool AnswerFetch(bool success,
                   const std::string& tone_id = "",
                   int32_t source = 0) {
    if (fetches_.empty())
      return false;
    auto call = std::move(fetches_.front());
    fetches_.erase(fetches_.begin());
    FetchUserAgentDetailResult result;
    result.result.success = success;
    if (success) {
      result.agent_info.agent_id = call.args.agent_id;
      result.agent_info.tts_config.tone_id = tone_id;
      result.agent_info.tts_config.source = source;
    }
    call.callback(std::move(result));
    return true;
  }

 protected:
  void OnInvokeAsyncCallFetchUserAgentDetail(
      kevda::AsyncCall<FetchUserAgentDetailArgs, FetchUserAgentDetailResult&&>
          call) override {
    Journal::Get().Note("agent.fetch=" + call.args.agent_id);
    fetches_.push_back(std::move(call));
  }
  GetUserAgentDetailResult OnInvokeCallGetUserAgentDetail(
      GetUserAgentDetailArgs&&) override {
    return {};
  }
  GetFileUploadConfigResult OnInvokeCallGetFileUploadConfig(
      GetFileUploadConfigArgs&&) override {
    return {};
  }
  GetVideoPhoneConfigResult OnInvokeCallGetVideoPhoneConfig(
      GetVideoPhoneConfigArgs&&) override {
    return {};
  }
  GetTTSConfigResult OnInvokeCallGetTTSConfig(GetTTSConfigArgs&&) override {
    return {};
  }
  GetPhoneConfigResult OnInvokeCallGetPhoneConfig(
      GetPhoneConfigArgs&&) override {
    return {};
  }

 private:
  std::vector<
      kevda::AsyncCall<FetchUserAgentDetailArgs, FetchUserAgentDetailResult&&>>
      fetches_;
};

// The real "kAudio", its calls noted.
class NotingAudioModel : public Call::AudioBizModelImpl {
 protected:
  GetAudioOnStatusResult OnInvokeCallGetAudioOnStatus(
      GetAudioOnStatusArgs&& args) override {
    Journal::Get().Note("audio.status");
    return AudioBizModelImpl::OnInvokeCallGetAudioOnStatus(std::move(args));
  }
  MuteAudioStreamResult OnInvokeCallMuteAudioStream(
      MuteAudioStreamArgs&& args) override {
    Journal::Get().Note("audio.out=" + Flag(args.mute));
    return AudioBizModelImpl::OnInvokeCallMuteAudioStream(std::move(args));
  }
  MuteAudioInStreamResult OnInvokeCallMuteAudioInStream(
      MuteAudioInStreamArgs&& args) override {
    Journal::Get().Note("audio.in=" + Flag(args.mute));
    return AudioBizModelImpl::OnInvokeCallMuteAudioInStream(std::move(args));
  }
};

// The real typed "kCall" with its reports kept (RecordingCallTypeModel),
// its toasts and the pause and resume of the assistant's voice noted, and
// the call's common information answered as a case scripts it.
class NotingCallTypeModel : public Call::test::RecordingCallTypeModel {
 public:
  static NotingCallTypeModel* Get() {
    return dynamic_cast<NotingCallTypeModel*>(TypeModelOf("kCall"));
  }
  // The call's information from now on; the model's own when empty.
  std::optional<Call::CallCommonInfo> common_info;

  void AnnounceConfigChanged() {
    FireEvent(kEventOnCallConfigChangedEvent,
              std::make_unique<OnCallConfigChangedEvent>());
  }

 protected:
  GetCurrentCallCommonInfoResult OnInvokeCallGetCurrentCallCommonInfo(
      GetCurrentCallCommonInfoArgs&& args) override {
    if (!common_info)
      return CallBizModelImpl::OnInvokeCallGetCurrentCallCommonInfo(
          std::move(args));
    GetCurrentCallCommonInfoResult result;
    result.info = *common_info;
    return result;
  }
  PauseAudioPlayResult OnInvokeCallPauseAudioPlay(
      PauseAudioPlayArgs&& args) override {
    Journal::Get().Note("call.pause");
    return CallBizModelImpl::OnInvokeCallPauseAudioPlay(std::move(args));
  }
  ResumeAudioPlayResult OnInvokeCallResumeAudioPlay(
      ResumeAudioPlayArgs&& args) override {
    Journal::Get().Note("call.resume");
    return CallBizModelImpl::OnInvokeCallResumeAudioPlay(std::move(args));
  }
  ShowToastResult OnInvokeCallShowToast(ShowToastArgs&& args) override {
    // The model clears the page's toast with key 0 first; that is its own.
    if (args.toast_key != 0) {
      Journal::Get().Note("call.toast=" + std::to_string(args.toast_key) + "/" +
                          args.toast_content);
    }
    return CallBizModelImpl::OnInvokeCallShowToast(std::move(args));
  }
};

// The legacy "kCall" as far as the tone name hears it: its events on cue.
class LegacyCallStandIn : public kevda::BaseModel {
 public:
  static LegacyCallStandIn* Find() {
    return dynamic_cast<LegacyCallStandIn*>(BizModelOf("kCall"));
  }
  // Fires `event` with {key: value}; an empty key fires an empty map.
  void Fire(unsigned event, const std::string& key, int64_t value) {
    base::variant::Variant payload(base::variant::kVariantTypeMap);
    if (!key.empty())
      payload[key] = value;
    FireEvent(event, &payload);
  }

 protected:
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }
};

// The business events handed to the process's reporter while it lives.
class BusinessEventSink {
 public:
  struct Event {
    std::string code;
    std::unordered_map<std::string, std::string> params;
  };

  BusinessEventSink() {
    Events().clear();
    saved_ = kevda::MutableRuntimeHooks().report_event;
    kevda::MutableRuntimeHooks().report_event = &Capture;
  }
  ~BusinessEventSink() { kevda::MutableRuntimeHooks().report_event = saved_; }
  BusinessEventSink(const BusinessEventSink&) = delete;
  BusinessEventSink& operator=(const BusinessEventSink&) = delete;

  std::vector<Event> Of(const std::string& code) const {
    std::lock_guard<std::mutex> guard(Mutex());
    std::vector<Event> out;
    for (const Event& event : Events()) {
      if (event.code == code)
        out.push_back(event);
    }
    return out;
  }

 private:
  static constexpr int32_t kBusinessEvent = 0;
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
  }
  static void Capture(int32_t type,
                      const std::string& code,
                      std::unordered_map<std::string, std::string>&& params) {
    if (type != kBusinessEvent)
      return;
    std::lock_guard<std::mutex> guard(Mutex());
    Events().push_back({code, std::move(params)});
  }

  decltype(kevda::RuntimeHooks::report_event) saved_ = nullptr;
};

// The clock the probes of the call view models read (milliseconds).
inline std::atomic<int64_t>& ProbeClock() {
  static std::atomic<int64_t> now{0};
  return now;
}

// A view model of class `VM` whose wall clock is ProbeClock.
template <typename VM>
class Clocked : public VM {
 protected:
  int64_t NowMs() const override { return ProbeClock().load(); }
};

// The page's side of the exported view-model functions and the turns of
// kevda's main looper, over a test fixture `Base` that runs that looper.
template <typename Base>
class TonePageTest : public Base {
 protected:
  // Releases what the page still holds.
  void ReleasePages() {
    for (void* handle : handles_)
      KEVDAViewModelRelease(handle);
    handles_.clear();
    Settle();
    Settle();  // released view models end on a later task
  }

  void* Open(int type) {
    void* handle = KEVDAViewModelOf(type, 3);
    EXPECT_NE(handle, nullptr) << type;
    if (handle)
      handles_.push_back(handle);
    Settle();
    return handle;
  }
  void Close(void* handle) {
    std::erase(handles_, handle);
    EXPECT_TRUE(KEVDAViewModelRelease(handle));
    Settle();
    Settle();
  }
  void Act(void* handle, int action, const std::string& text) {
    KEVDAViewModelHandle(handle, action, text.c_str());
    Settle();
  }
  // The value state `state` holds now.
  template <typename T>
  T StateOf(void* handle, int32_t state) {
    return FromMain([&] {
      kevda::ViewModel::StateHolder* holder =
          kevda::ViewModelInternalApi::GetState(
              *static_cast<kevda::ViewModel*>(handle), state);
      auto* typed =
          holder ? dynamic_cast<kevda::MutableState<T>*>(holder->state.get())
                 : nullptr;
      EXPECT_NE(typed, nullptr) << state;
      return typed ? typed->value() : T();
    });
  }

  static void Settle() {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [] {}));
  }
  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  template <typename F>
  static auto FromMain(F&& work) {
    using R = decltype(work());
    R out{};
    EXPECT_TRUE(RunOnMainLooperAndWait(FROM_HERE, [&] { out = work(); }));
    return out;
  }

  // --- The process-wide user tones ---

  static void MainAgent(const std::string& agent_id) {
    UserTones::GetInstance()->SetAgentId(agent_id);
  }
  static void Choose(const std::string& tone_id, int32_t source) {
    UserTones::GetInstance()->SetTone(tone_id, source);
  }
  static std::string Chosen() {
    const UserTones::Tone tone = UserTones::GetInstance()->GetTone();
    return tone.tone_id + "/" + std::to_string(tone.source);
  }

 private:
  std::vector<void*> handles_;
};

// The view models over the stand-ins above.
class ToneViewModelsTest : public TonePageTest<::testing::Test> {
 protected:
  void SetUp() override {
    Journal::Get().Take();
    UserTonesTestPeer::ResetInstance();
    ModelBindings& bindings = runtime_.bindings();
    if (WithTones())
      bindings.BindTypeModel(RegisterTypeModel<TonesModelStandIn>());
    bindings.BindTypeModel(RegisterTypeModel<AgentDetailStandIn>());
    bindings.BindTypeModel(RegisterTypeModel<NotingAudioModel>());
    bindings.BindTypeModel(RegisterTypeModel<NotingCallTypeModel>());
    bindings.BindBizModel(
        tv::test::StandInBizModel<LegacyCallStandIn>("kCall"));
    bindings.BindBizModel(RegisterBizModel<NetworkDetectBizModel>());
    Bind(bindings);
    runtime_.Init("");
    base::log::SetLogLevel(6);
  }
  void TearDown() override {
    ReleasePages();
    runtime_.UnInit();
    UserTonesTestPeer::ResetInstance();
  }

  // Binds the view model under test.
  virtual void Bind(ModelBindings& bindings) = 0;
  // Whether "kTones" is bound.
  virtual bool WithTones() const { return true; }

  // Changes the tones model on the main looper.
  static void Tones(const std::function<void(TonesModelStandIn&)>& change) {
    OnMain([&] {
      TonesModelStandIn* tones = TonesModelStandIn::Current();
      ASSERT_NE(tones, nullptr);
      change(*tones);
    });
  }
  static void Legacy(unsigned event, const std::string& key, int64_t value) {
    OnMain([&] {
      LegacyCallStandIn* legacy = LegacyCallStandIn::Find();
      ASSERT_NE(legacy, nullptr);
      legacy->Fire(event, key, value);
    });
  }
  static void CallInfo(Call::CallCommonInfo info) {
    OnMain([&] {
      NotingCallTypeModel* call = NotingCallTypeModel::Get();
      ASSERT_NE(call, nullptr);
      call->common_info = std::move(info);
    });
  }
  static std::vector<Call::test::RecordingCallTypeModel::Report> Reports(
      const std::string& code) {
    return FromMain([&] {
      std::vector<Call::test::RecordingCallTypeModel::Report> out;
      if (NotingCallTypeModel* call = NotingCallTypeModel::Get()) {
        for (const auto& report : call->reports) {
          if (report.code == code)
            out.push_back(report);
        }
      }
      return out;
    });
  }
  static std::vector<std::string> Noted() { return Journal::Get().Take(); }

  // --- The network ---

  // The network layer tells the network model of the active network, as it
  // does at each change; the model hands it on, on the main looper.
  void NetworkChanged() {
    OnMain([] {
      auto* model = dynamic_cast<NetworkDetectBizModel*>(
          BizModelOf(biz_methods::NetworkDetect::kName));
      ASSERT_NE(model, nullptr);
      model->OnConnectivityChanged(
          util::networkinfo::GetActiveNetworkInfo().get());
    });
    Settle();
  }
  // The same while kevda's main looper sees no network: for the turn in
  // which the model hands the change on, that thread stands in a network
  // namespace of its own, which has no route. The network watcher, which
  // would answer from what it saw before, is paused meanwhile. False (and
  // nothing told) where namespaces are not allowed.
  bool NetworkLostForTheMainLooper() {
    bool entered = false;
    OnMain([&] {
      const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (home < 0)
        return;
      util::networkinfo::UninitializeNetworkAdapter();
      if (::unshare(CLONE_NEWNET) != 0) {
        ::close(home);
        util::networkinfo::InitializeNetworkAdapter();
        return;
      }
      entered = true;
      auto* model = dynamic_cast<NetworkDetectBizModel*>(
          BizModelOf(biz_methods::NetworkDetect::kName));
      if (model) {
        model->OnConnectivityChanged(
            util::networkinfo::GetActiveNetworkInfo().get());
      }
      // Runs after the model's hand-over, which the call above posted.
      base::threading::LooperThread::MainLooper()->PostTask(FROM_HERE, [home] {
        EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
        ::close(home);
        util::networkinfo::InitializeNetworkAdapter();
      });
    });
    Settle();
    return entered;
  }

  size_t Logged(const std::string& needle) { return env_.log().Count(needle); }

  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
};

}  // namespace tv::Tones::test
