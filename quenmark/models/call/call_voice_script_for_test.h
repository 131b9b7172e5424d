// Tests only: a call page over a live call that a test scripts step by
// step. The voice service speaks the call's control messages, the legacy
// "kCall"'s own controllers report volumes and video states as they would,
// and a clock of the test's stands in for the view models' wall clock, so
// that each phase lasts exactly what the test lets it last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/audio_controller.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/video_controller.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call::test {

// The clock the scripted view models read (milliseconds).
inline std::atomic<int64_t>& ScriptClock() {
  static std::atomic<int64_t> now{0};
  return now;
}

// The scripted tones model with a UI style of its own from the start, so
// that a case tells the style taken at creation from the default one.
class FirstStyleTonesModel : public ScriptedTonesModel {
 public:
  static constexpr int64_t kFirstStyle = 2;
  FirstStyleTonesModel() { SetUiStyle(kFirstStyle); }
};

// Stands between the live call's audio controller and the legacy model:
// passes on everything but the audio-stream volumes. The call's own audio
// stream reports the microphone's level as such volumes every 100 ms once
// its capture runs, from whenever that is on a busy machine, and a script
// that tells the volumes itself would otherwise read the live ones in
// between. Main looper only.
class ScriptedVolumesGate : public kevda::AudioControllerDelegate {
 public:
  explicit ScriptedVolumesGate(kevda::AudioControllerDelegate* model)
      : model_(model) {}

  kevda::AudioControllerDelegate* model() const { return model_; }

  void OnAudioStreamStateChange(int32_t stream_state,
                                int32_t error_code) override {
    model_->OnAudioStreamStateChange(stream_state, error_code);
  }
  void OnAudioMicStateUpdate(bool is_mic_on) override {
    model_->OnAudioMicStateUpdate(is_mic_on);
  }
  void OnAudioSpeakerStateUpdate(const std::string& source,
                                 bool is_speaker_on) override {
    model_->OnAudioSpeakerStateUpdate(source, is_speaker_on);
  }
  // Held back.
  void OnAudioVolumeUpdate(const std::string&, int32_t) override {}
  void OnMicVolumeUpdate(uint32_t level) override {
    model_->OnMicVolumeUpdate(level);
  }
  void OnAudioDialogueEnd(const std::string& source) override {
    model_->OnAudioDialogueEnd(source);
  }

 private:
  kevda::AudioControllerDelegate* model_;
};

class CallScriptTest : public CallPageTest {
 protected:
  static constexpr int64_t kStartMs = 1'700'000'000'000;
  // The test's own subscriber key towards the legacy model.
  static constexpr uint64_t kListenerKey = 0x5c41'9e11;

  void SetUp() override {
    ScriptClock() = kStartMs;
    CallPageTest::SetUp();
  }
  void TearDown() override {
    OnMain([this] {
      if (kevda::BaseModel* legacy = BizModelOf("kCall"))
        legacy->UnsubscribeAll(kListenerKey);
      // The model takes its reports back before it goes (UnInit).
      if (volumes_gate_) {
        if (kevda::AudioControllerImpl* audio = LiveAudioController();
            audio && audio->delegate() == volumes_gate_.get()) {
          audio->SetDelegate(volumes_gate_->model());
        }
        volumes_gate_.reset();
      }
    });
    CallPageTest::TearDown();
  }

  static void Advance(int64_t ms) { ScriptClock() += ms; }

  // Counts the legacy model's voice events and, while the call connects,
  // moves the clock on by `connecting_ms` after every event that makes the
  // call's view models look again, so that connecting lasts that long from
  // their last look. Subscribed after the view models: it runs after them.
  void ListenToTheCall(int64_t connecting_ms) {
    OnMain([this, connecting_ms] {
      kevda::BaseModel* legacy = BizModelOf("kCall");
      ASSERT_NE(legacy, nullptr);
      for (unsigned event : {LegacyMethods::Event::kCallStatusChanged,
                             LegacyMethods::Event::kMicStateChanged,
                             LegacyMethods::Event::kAudioInterruptionChanged,
                             LegacyMethods::Event::kConnectStatusNotified}) {
        legacy->Subscribe(
            event, kListenerKey, [legacy, connecting_ms](const Variant*) {
              Variant answer;
              legacy->Call(LegacyMethods::Sync::kCallStatus, nullptr, &answer);
              if (answer.GetInteger("status") == 1)
                Advance(connecting_ms);
            });
      }
      legacy->Subscribe(LegacyMethods::Event::kVoiceEvent, kListenerKey,
                        [this](const Variant*) { ++voice_events_; });
      legacy->Subscribe(LegacyMethods::Event::kStreamVolume, kListenerKey,
                        [this](const Variant* payload) {
                          ++stream_volumes_;
                          last_stream_volume_ =
                              payload ? payload->GetInteger("volume", -1) : -1;
                        });
    });
  }

  // From now on the audio-stream volumes the legacy model hears are the
  // script's alone (AudioSays, StreamVolume): the live call's audio
  // controller keeps reporting everything else.
  void OnlyScriptedVolumes() {
    OnMain([this] {
      auto* model =
          dynamic_cast<kevda::AudioControllerDelegate*>(BizModelOf("kCall"));
      ASSERT_NE(model, nullptr);
      kevda::AudioControllerImpl* audio = LiveAudioController();
      ASSERT_NE(audio, nullptr);
      ASSERT_EQ(audio->delegate(), model);
      volumes_gate_ = std::make_unique<ScriptedVolumesGate>(model);
      audio->SetDelegate(volumes_gate_.get());
    });
  }
  // The assistant's audio stream `source` plays at `volume`, as the legacy
  // model's audio controller reports it; returns once the model has fired
  // that volume (needs ListenToTheCall).
  void StreamVolume(const std::string& source, int32_t volume) {
    const int before = FromMain([this] { return stream_volumes_; });
    AudioSays([&](kevda::AudioControllerDelegate& audio) {
      audio.OnAudioVolumeUpdate(source, volume);
    });
    ASSERT_TRUE(WaitOnMain([&] {
      return stream_volumes_ > before && last_stream_volume_ == volume;
    })) << volume;
  }

  // The typed "kCall" knows the call's agent, trace and the page's entry.
  void PageEntered() {
    OnMain([this] {
      std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
      ASSERT_TRUE(call);
      CallBizModelStub::SetCurrentCallAgentIdArgs agent;
      agent.agent_id = "agent-1";
      call->SetCurrentCallAgentId(std::move(agent));
      CallBizModelStub::SetCurrentCallTraceIdArgs trace;
      trace.trace_id = trace_;
      call->SetCurrentCallTraceId(std::move(trace));
      CallBizModelStub::SetCurrentReportDataArgs data;
      data.enter_type = 3;
      data.widget_id = "widget-1";
      data.preview_page = "preview-1";
      call->SetCurrentReportData(std::move(data));
    });
  }
  // When the typed "kCall" set the call's trace id (milliseconds).
  int64_t TraceTime() {
    return FromMain([] {
      std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
      auto info = call ? call->GetCurrentCallCommonInfo({}) : nullptr;
      return info ? static_cast<int64_t>(info->info.trace_time) : int64_t{0};
    });
  }

  // The call `trace_` connected through the legacy model, as the main view
  // model does it.
  void Connect() { Connected(trace_); }
  void MicOn(bool on) {
    ASSERT_TRUE(
        Legacy(LegacyMethods::Sync::kSetAudioMicOn, on ? "true" : "false"));
  }
  // The voice service ends the call with an error.
  void ServiceEndsTheCall() {
    ASSERT_TRUE(
        voice_->Ok(R"({"cmd": "ctrl_end", "status": -9, "errmsg": "gone"})"));
  }

  // The voice service sends `intent` in this call; returns once the legacy
  // model has passed it on as a voice event (needs ListenToTheCall).
  void Voice(const std::string& intent) {
    const int before = FromMain([this] { return voice_events_; });
    ServerSends(intent, trace_);
    ASSERT_TRUE(WaitOnMain([&] { return voice_events_ > before; })) << intent;
  }

  // What the legacy model's audio and video controllers report, said on the
  // main looper as the controllers say it.
  void AudioSays(
      const std::function<void(kevda::AudioControllerDelegate&)>& say) {
    OnMain([&] {
      auto* audio =
          dynamic_cast<kevda::AudioControllerDelegate*>(BizModelOf("kCall"));
      ASSERT_NE(audio, nullptr);
      say(*audio);
    });
  }
  void VideoSays(int32_t state) {
    OnMain([&] {
      auto* video =
          dynamic_cast<kevda::VideoControllerDelegate*>(BizModelOf("kCall"));
      ASSERT_NE(video, nullptr);
      video->OnVideoStateUpdate(state, 0);
    });
  }

  // Waits until `count` reports of `code` have been handed out: every report
  // sent before them has then been handed out too.
  static bool ReportsReach(const std::string& code, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return ReportsOf(code).size() >= count; }, kWaitMs);
  }

  static inline std::atomic<int> runs_{0};
  const std::string trace_ = "trace-script-" + std::to_string(++runs_);
  // Main looper.
  int voice_events_ = 0;
  int stream_volumes_ = 0;
  int64_t last_stream_volume_ = -1;
  std::unique_ptr<ScriptedVolumesGate> volumes_gate_;

 private:
  // Main looper.
  kevda::AudioControllerImpl* LiveAudioController() {
    kevda::MediaService* media = kevda::QueryMediaService();
    return media ? dynamic_cast<kevda::AudioControllerImpl*>(
                       media->GetAudioController())
                 : nullptr;
  }
};

}  // namespace tv::Call::test
