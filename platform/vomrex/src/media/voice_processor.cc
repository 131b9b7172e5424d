#include "media/voice_processor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "layer_log.h"
#include "media/opus_codec.h"
#include "webrtc/modules/audio_processing/include/audio_processing.h"
#include "webrtc/modules/interface/module_common_types.h"

namespace vomrex::media {
namespace {

using webrtc::AudioProcessing;

constexpr int kRateHz = kMediaSampleRate;
// The processing library takes 10 ms at a time: two chunks to a frame.
constexpr size_t kChunkSamples = kRateHz / 100;
constexpr size_t kChunksPerFrame =
    static_cast<size_t>(kMediaFrameSamples) / kChunkSamples;
static_assert(kChunkSamples * kChunksPerFrame ==
              static_cast<size_t>(kMediaFrameSamples));

// The delay range the echo canceller accepts; what lies outside it is taken
// as its nearest end.
constexpr int kMaxStreamDelayMs = 500;

// The level meter's floor: quieter than this reads as 0.
constexpr double kLevelFloorDbfs = -60.0;
// A frame quieter than this is never voice, whatever the detector says: the
// detector follows the signal's shape, not its loudness, and takes a fan or
// the preamplifier's hiss close to the microphone for speech.
constexpr double kVoiceFloorDbfs = -50.0;

struct Settings {
  bool clean_up = false;  // false: nothing but voice detection
  webrtc::EchoCancellation::SuppressionLevel echo =
      webrtc::EchoCancellation::kModerateSuppression;
  webrtc::NoiseSuppression::Level noise = webrtc::NoiseSuppression::kModerate;
};

Settings SettingsOf(int profile) {
  Settings s;
  if (profile == 0)
    return s;
  s.clean_up = true;
  if (profile == 1) {
    s.echo = webrtc::EchoCancellation::kHighSuppression;
    s.noise = webrtc::NoiseSuppression::kHigh;
  }
  return s;
}

double Dbfs(const int16_t* samples, size_t count) {
  double energy = 0;
  for (size_t i = 0; i < count; ++i)
    energy += static_cast<double>(samples[i]) * samples[i];
  if (energy == 0)
    return -200.0;
  return 10.0 *
         std::log10(energy / static_cast<double>(count) / (32768.0 * 32768.0));
}

int32_t LevelOf(double dbfs) {
  const double scaled = (dbfs - kLevelFloorDbfs) * 100.0 / -kLevelFloorDbfs;
  return static_cast<int32_t>(std::lround(std::clamp(scaled, 0.0, 100.0)));
}

void PrepareChunk(webrtc::AudioFrame* frame, const int16_t* samples) {
  frame->UpdateFrame(-1, 0, samples, kChunkSamples, kRateHz,
                     webrtc::AudioFrame::kNormalSpeech,
                     webrtc::AudioFrame::kVadUnknown, 1);
}

class WebRtcVoiceProcessor final : public VoiceProcessor {
 public:
  explicit WebRtcVoiceProcessor(AudioProcessing* apm) : apm_(apm) {}

  // False when the library refuses the settings (logged).
  bool Configure(int profile) {
    std::lock_guard lock(mu_);
    return ApplyLocked(profile);
  }

  void ProcessCapture(int16_t* samples, size_t count) override {
    if (!FrameFits(samples, count, "capture"))
      return;
    std::lock_guard lock(mu_);
    bool voice = false;
    for (size_t c = 0; c < kChunksPerFrame; ++c) {
      int16_t* chunk = samples + c * kChunkSamples;
      PrepareChunk(&capture_chunk_, chunk);
      if (settings_.clean_up) {
        // The library wants the delay again before every chunk it cleans.
        apm_->set_stream_delay_ms(stream_delay_ms_.load());
      }
      const int rc = apm_->ProcessStream(&capture_chunk_);
      // A warning (a delay at the edge of its range) still cleaned the chunk.
      if (rc != AudioProcessing::kNoError &&
          rc != AudioProcessing::kBadStreamParameterWarning) {
        LogFailure("capture", rc);
        continue;
      }
      if (settings_.clean_up)
        std::memcpy(chunk, capture_chunk_.data_,
                    kChunkSamples * sizeof(int16_t));
      voice = voice || apm_->voice_detection()->stream_has_voice();
    }
    const double dbfs = Dbfs(samples, count);
    voice_active_.store(voice && dbfs >= kVoiceFloorDbfs);
    voice_level_.store(LevelOf(dbfs));
  }

  void ProcessRender(const int16_t* samples, size_t count) override {
    if (!FrameFits(samples, count, "render"))
      return;
    std::lock_guard lock(mu_);
    // Only the echo canceller listens to the speaker.
    if (!settings_.clean_up)
      return;
    for (size_t c = 0; c < kChunksPerFrame; ++c) {
      PrepareChunk(&render_chunk_, samples + c * kChunkSamples);
      const int rc = apm_->AnalyzeReverseStream(&render_chunk_);
      if (rc != AudioProcessing::kNoError)
        LogFailure("render", rc);
    }
  }

  void SetStreamDelayMs(int delay_ms) override {
    stream_delay_ms_.store(std::clamp(delay_ms, 0, kMaxStreamDelayMs));
  }

  void SetProfile(int profile) override {
    std::lock_guard lock(mu_);
    ApplyLocked(profile);
  }

  bool voice_active() const override { return voice_active_.load(); }
  int32_t voice_level() const override { return voice_level_.load(); }

 private:
  bool FrameFits(const int16_t* samples, size_t count, const char* side) {
    if (samples != nullptr && count == static_cast<size_t>(kMediaFrameSamples))
      return true;
    // Once per processor: a caller with the wrong frame size sends it 50
    // times a second.
    if (!wrong_frame_logged_.exchange(true)) {
      internal::LayerLog(
          3, std::string("voice processor: ") + side + " frame refused (" +
                 (samples == nullptr ? std::string("no buffer")
                                     : std::to_string(count) + " samples") +
                 ", expected " + std::to_string(kMediaFrameSamples) + ")");
    }
    return false;
  }

  void LogFailure(const char* side, int rc) {
    // A failing library fails on every chunk: log each new code once.
    if (last_logged_error_.exchange(rc) == rc)
      return;
    internal::LayerLog(2, std::string("voice processor: ") + side +
                              " processing failed, code " + std::to_string(rc));
  }

  bool ApplyLocked(int profile) {
    const bool changed = profile != profile_;
    profile_ = profile;
    if (changed && (profile < 0 || profile > 2)) {
      internal::LayerLog(4, "voice processor: unknown profile " +
                                std::to_string(profile) +
                                " taken as profile 2");
    }
    const Settings s = SettingsOf(profile);
    int rc = AudioProcessing::kNoError;
    auto step = [&rc](int r) {
      if (rc == AudioProcessing::kNoError)
        rc = r;
    };
    // Voice detection serves every profile, pass-through included.
    step(apm_->voice_detection()->set_likelihood(
        webrtc::VoiceDetection::kModerateLikelihood));
    step(apm_->voice_detection()->Enable(true));

    step(apm_->high_pass_filter()->Enable(s.clean_up));

    step(apm_->echo_cancellation()->enable_drift_compensation(false));
    step(apm_->echo_cancellation()->set_suppression_level(s.echo));
    step(apm_->echo_cancellation()->Enable(s.clean_up));

    step(apm_->noise_suppression()->set_level(s.noise));
    step(apm_->noise_suppression()->Enable(s.clean_up));

    step(apm_->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital));
    step(apm_->gain_control()->set_target_level_dbfs(3));
    step(apm_->gain_control()->set_compression_gain_db(9));
    step(apm_->gain_control()->enable_limiter(true));
    step(apm_->gain_control()->Enable(s.clean_up));

    settings_ = s;
    if (rc != AudioProcessing::kNoError) {
      internal::LayerLog(2, "voice processor: profile " +
                                std::to_string(profile) +
                                " not applied, code " + std::to_string(rc));
      return false;
    }
    if (changed)
      internal::LayerLog(5,
                         "voice processor: profile " + std::to_string(profile));
    return true;
  }

  const std::unique_ptr<AudioProcessing> apm_;
  // The library keeps no promise for a setting changed while a chunk is
  // cleaned, so the two sides and the profile take turns; a chunk takes well
  // under a millisecond.
  std::mutex mu_;
  int profile_ = -1000;               // guarded by mu_; none yet
  Settings settings_;                 // guarded by mu_
  webrtc::AudioFrame capture_chunk_;  // guarded by mu_
  webrtc::AudioFrame render_chunk_;   // guarded by mu_
  std::atomic<int> stream_delay_ms_{0};
  std::atomic<bool> voice_active_{false};
  std::atomic<int32_t> voice_level_{0};
  std::atomic<bool> wrong_frame_logged_{false};
  std::atomic<int> last_logged_error_{AudioProcessing::kNoError};
};

}  // namespace

std::unique_ptr<VoiceProcessor> VoiceProcessor::Create(int profile) {
  AudioProcessing* apm = AudioProcessing::Create();
  if (apm == nullptr) {
    internal::LayerLog(2, "voice processor: the processing library is missing");
    return nullptr;
  }
  auto processor = std::make_unique<WebRtcVoiceProcessor>(apm);
  const int rc =
      apm->Initialize(kRateHz, kRateHz, kRateHz, AudioProcessing::kMono,
                      AudioProcessing::kMono, AudioProcessing::kMono);
  if (rc != AudioProcessing::kNoError) {
    internal::LayerLog(
        2, "voice processor: set-up failed, code " + std::to_string(rc));
    return nullptr;
  }
  if (!processor->Configure(profile))
    return nullptr;
  return processor;
}

}  // namespace vomrex::media
