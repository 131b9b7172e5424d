/*
 * Runs a call's audio by turning calls into handler operations and library property writes, and
 * passes the library's notifications on to callbacks. Create picks the variant, Init builds the
 * handlers, and Enable then switches the audio on or off. Microphone audio leaves through the
 * stream handler; in player mode, speech comes in through a separate incoming stream that a media
 * player reads by URI. The microphone switch and the last known presence of a device are kept
 * apart and combined only when the state is reported. The player variant wraps the base Init and
 * Enable, and the base asks it through a virtual call whether to request a receive stream.
 */
#include "kevda/av/call_audio_control.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/media_player.h"

namespace kevda::av {
namespace {

// Used for both the AI audio stream and the player variant's incoming stream, so each gets 15
// seconds to connect.
constexpr int64_t kAudioConnectTimeoutMs = 15000;
// The library's audio profiles while the call audio is on and off.
constexpr int32_t kAudioProfileCall = 1;
constexpr int32_t kAudioProfileIdle = 2;
// Serves two purposes: the property read to learn the speaker's name, and the text Enable writes
// as the channel's output.
constexpr char kDefaultSpeakerPath[] = "device.speaker.default";

const void* ControlAddress(const void* object) {
  return object;
}

std::string TtsPlayerSource() {
  return std::string("vs://") + kAiTtsStreamInId;
}

// The default speaker's name; empty when the library names none.
std::string ReadDefaultSpeakerId() {
  const vomrex::vomrex_data first(vomrex_get_property(kDefaultSpeakerPath));
  const char* text = first.ToCString();
  // Tests the pointer before the character, since text may be null. The returned std::string
  // copies the text while first still exists.
  if (!first.empty() && first.ToBool() && text != nullptr && *text != '\0')
    return text;
  // Reached when the first read gave no usable text. This second result is taken as it comes,
  // without the ToBool test.
  const vomrex::vomrex_data second(vomrex_get_property(kDefaultSpeakerPath));
  text = second.ToCString();
  // Building a std::string from a null pointer is undefined, so null becomes the empty name that
  // MuteAudioIn checks for.
  return text != nullptr ? text : "";
}

}  // namespace

// ---- CallAudioControlManager ------------------------------------------------

std::shared_ptr<CallAudioControlManager> CallAudioControlManager::Create(
    bool player_mode) {
  KLOG(6) << "[audio control manager] create, player_mode = " << player_mode;
  // Both variants are made with make_shared because Init calls weak_from_this, which gives an
  // empty pointer for an object no shared pointer owns.
  if (player_mode)
    return std::make_shared<CallAudioControlPlayerManager>();
  return std::make_shared<CallAudioControlManager>();
}

CallAudioControlManager::CallAudioControlManager() {
  CHECK_ON_LOOPER(checker_, "CallAudioControlManager");
}

CallAudioControlManager::~CallAudioControlManager() {
  CHECK_ON_LOOPER(checker_, "~CallAudioControlManager");
  // The delegate is a plain pointer to this object, so it is cleared before UnInit: a state change
  // raised while the stream shuts down then can't call into an object being destroyed.
  if (stream_handler_ != nullptr) {
    stream_handler_->set_delegate(nullptr);
    stream_handler_->UnInit();
  }
  if (mic_handler_ != nullptr) {
    mic_handler_->set_delegate(nullptr);
    // The callback holds the stream handler weakly and could still lock it here, so it is removed
    // before the handlers are released.
    mic_handler_->SetMicChangedCallback(nullptr);
  }
  stream_state_callback_ = nullptr;
  mic_state_callback_ = nullptr;
  player_volume_callback_ = nullptr;
  dialogue_end_callback_ = nullptr;
  fake_mic_handler_.reset();
  mic_handler_.reset();
  stream_handler_.reset();
}

void CallAudioControlManager::OnStreamStateChange(
    const std::string& /*stream_id*/,
    StreamState state,
    StreamResultCode code) {
  CHECK_ON_LOOPER(checker_, "OnStreamStateChange");
  if (stream_state_callback_) {
    // A copy: the callback may replace itself or let this object go.
    const StreamStateCallback callback = stream_state_callback_;
    callback(state, code);
  }
}

int32_t CallAudioControlManager::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  StreamCreateParam stream;
  stream.stream_id = kAiAudioStreamId;
  stream.stream_type = 1;
  stream.source_type = 4;
  // A virtual call, which is one reason this work is in Init and not in the constructor: during
  // base construction it would give the base answer, true, for the player variant as well.
  stream.with_recv_stream = PlaysThroughAudioStream();
  stream.connect_timeout_ms = kAudioConnectTimeoutMs;
  stream_handler_ =
      VomrexStreamManager::GetInstance()->CreateStreamHandler(stream);
  // Set before the handler's Init, so that state changes raised during Init already reach
  // OnStreamStateChange.
  stream_handler_->set_delegate(this);
  stream_handler_->Init();

  mic_handler_ = VomrexDeviceManager::GetInstance()->CreateMicDeviceHandler(
      DeviceCreateParam{"", 0});
  mic_handler_->set_delegate(this);

  fake_mic_handler_ =
      VomrexDeviceManager::GetInstance()->CreateExtDeviceHandler(
          DeviceCreateParam{kFakeMicDeviceId, 4});
  fake_mic_handler_->Init();

  // The default microphone as the library has it at each moment ("default"),
  // not the name it has now: a capture bound by name would stay on that
  // microphone, and the next call would not use a source the system made
  // its default in between.
  const std::string mic = mic_handler_->GetDeviceId();
  if (mic.empty())
    KLOG(1) << "device_id should not be empty";
  // Recorded directly, without a report. This is the starting value that OnMicChanged compares
  // later changes with.
  mic_present_ = !mic.empty();
  stream_handler_->BindInputDevice(mic);

  // Until a microphone is found the handler looks again at each use; the
  // first one found becomes the stream's input, whichever input was chosen,
  // and a microphone switched on before it came is on from then.
  std::weak_ptr<VomrexStreamHandler> weak_stream = stream_handler_;
  // If no shared pointer owns this object, weak_self is empty: the callback still binds the
  // stream's input, but OnMicChanged isn't reached.
  std::weak_ptr<CallAudioControlManager> weak_self = weak_from_this();
  mic_handler_->SetMicChangedCallback(
      [weak_stream, weak_self](const std::string& id) {
        // The input is bound before OnMicChanged runs, so by the time the state callback hears
        // that the microphone is on, the stream has already been given it.
        if (std::shared_ptr<VomrexStreamHandler> stream = weak_stream.lock())
          stream->BindInputDevice(id);
        if (std::shared_ptr<CallAudioControlManager> self = weak_self.lock())
          self->OnMicChanged(id);
      });
  return 0;
}

int32_t CallAudioControlManager::Enable(bool enable) {
  CHECK_ON_LOOPER(checker_, "Enable");
  // Init creates the stream and microphone handlers together, so this one check also covers the
  // use of mic_handler_ below.
  if (stream_handler_ == nullptr) {
    KLOG(3) << "[audio control manager] enable before init, enable = "
            << enable;
    return -1;
  }
  // This result and the output's are only logged. A failed write doesn't stop the steps that
  // follow or change what Enable returns.
  const int32_t profile_ret = vomrex::SetVomrexProperty(
      "preference.audio.profile", "",
      vomrex::vomrex_data(vomrex_variant_int32_alloc(
          enable ? kAudioProfileCall : kAudioProfileIdle)));
  KLOG(6) << "set audio profile on ret = " << profile_ret
          << ", enable = " << enable;

  const int32_t output_ret = vomrex::SetVomrexProperty(
      "channel.%s.audio.output", kTavelinChannel,
      vomrex::vomrex_data(
          vomrex_variant_string_alloc(enable ? kDefaultSpeakerPath : "")));
  KLOG(6) << "set audio output ret = " << output_ret << ", enable = " << enable;

  mic_handler_->Preview(enable);
  // Undoes an earlier mute on both paths: after MuteAudioIn(true), even Enable(false) sets the
  // default speaker back to 100. A missing speaker gives -1 here, which is ignored.
  MuteAudioIn(false);
  return stream_handler_->Enable(enable);
}

// The speaker's name is read anew on each call, so the volume goes to whichever speaker is the
// default at that moment. For a speaker named "x", muting writes 0 to "device.speaker.x.volume".
int32_t CallAudioControlManager::MuteAudioIn(bool mute) {
  CHECK_ON_LOOPER(checker_, "MuteAudioIn");
  const int32_t volume = mute ? 0 : 100;
  const std::string speaker = ReadDefaultSpeakerId();
  if (speaker.empty()) {
    // "device.speaker..volume" names no speaker; nothing to turn.
    KLOG(3) << "[audio control manager] no default speaker, volume = " << volume
            << " not set";
    return -1;
  }
  const int32_t ret = vomrex::SetVomrexProperty(
      "device.speaker.%s.volume", speaker,
      vomrex::vomrex_data(vomrex_variant_int32_alloc(volume)));
  KLOG(6) << "[audio control manager] set speaker volume = " << volume
          << ", ret = " << ret;
  return ret;
}

int32_t CallAudioControlManager::UseFakeMic(bool use_fake) {
  CHECK_ON_LOOPER(checker_, "UseFakeMic");
  // Before Init there is no stream to bind, and the request is dropped with 0; it isn't kept for
  // later.
  if (stream_handler_ == nullptr)
    return 0;
  const std::string device =
      use_fake ? fake_mic_handler_->GetDeviceId() : mic_handler_->GetDeviceId();
  const int32_t ret = stream_handler_->BindInputDevice(device);
  KLOG(6) << "[audio control manager] use fake mic = " << use_fake
          << ", device = " << device << ", ret = " << ret;
  return 0;
}

// Also works before Init: the volume is written and the switch stored, but with no handler
// mic_present_ stays false, so the reported state is off. The result is that of the volume write
// alone.
int32_t CallAudioControlManager::EnableMic(bool enable) {
  CHECK_ON_LOOPER(checker_, "EnableMic");
  const uint32_t volume = enable ? 100 : 0;
  const int32_t ret = vomrex::SetVomrexProperty(
      "device.mic.master-volume", "",
      vomrex::vomrex_data(vomrex_variant_uint32_alloc(volume)));
  KLOG(6) << "[audio control manager] set mic master volume = " << volume
          << ", ret = " << ret;
  // Stored ahead of the lookup below, so that a microphone change arriving from it is judged by
  // the new switch position.
  mic_enabled_ = enable;
  // Looks for a microphone again when none is known yet.
  if (mic_handler_ != nullptr)
    mic_present_ = !mic_handler_->GetDeviceId().empty();
  // Reports even when nothing changed, so two EnableMic(true) calls in a row give two
  // notifications.
  ReportMicState();
  return ret;
}

int32_t CallAudioControlManager::FlushAudioPlay() {
  CHECK_ON_LOOPER(checker_, "FlushAudioPlay");
  return 0;
}

int32_t CallAudioControlManager::PreviewMic(bool preview) {
  CHECK_ON_LOOPER(checker_, "PreviewMic");
  if (mic_handler_ == nullptr)
    return -1;
  return mic_handler_->Preview(preview);
}

int32_t CallAudioControlManager::PauseAudioPlay(bool /*pause*/) {
  CHECK_ON_LOOPER(checker_, "PauseAudioPlay");
  return 0;
}

bool CallAudioControlManager::IsAudioPlayRunning() {
  CHECK_ON_LOOPER(checker_, "IsAudioPlayRunning");
  return false;
}

// Gives the switch position alone. With the switch on and no microphone found this is true, while
// the state callback was told false.
bool CallAudioControlManager::IsMicEnabled() {
  CHECK_ON_LOOPER(checker_, "IsMicEnabled");
  return mic_enabled_;
}

StreamState CallAudioControlManager::GetStreamState() {
  CHECK_ON_LOOPER(checker_, "GetStreamState");
  return stream_handler_ != nullptr ? stream_handler_->state()
                                    : kStreamDisconnected;
}

// The handlers are kept and this object stays their delegate until the destructor, which calls the
// stream handler's UnInit once more.
int32_t CallAudioControlManager::UnInit() {
  CHECK_ON_LOOPER(checker_, "UnInit");
  if (stream_handler_ != nullptr)
    stream_handler_->UnInit();
  return 0;
}

bool CallAudioControlManager::PlaysThroughAudioStream() {
  CHECK_ON_LOOPER(checker_, "PlaysThroughAudioStream");
  return true;
}

void CallAudioControlManager::OnDeviceStateChange(
    const std::string& /*device_id*/,
    bool /*running*/) {
  CHECK_ON_LOOPER(checker_, "OnDeviceStateChange");
}

void CallAudioControlManager::OnMicChanged(const std::string& id) {
  CHECK_ON_LOOPER(checker_, "OnMicChanged");
  const bool present = !id.empty();
  // Only a change between having a microphone and having none counts. Going from one named
  // microphone to another ends here without a report, as the stream was already rebound by the
  // caller.
  if (present == mic_present_)
    return;
  mic_present_ = present;
  // Only a switched-on microphone changes its state with the device.
  if (mic_enabled_)
    ReportMicState();
}

void CallAudioControlManager::OnOutputMediaframe(
    const std::string& /*device_id*/,
    const void* /*data*/,
    uint32_t /*size*/) {
  CHECK_ON_LOOPER(checker_, "OnOutputMediaframe");
}

// Has no looper check of its own; EnableMic and OnMicChanged make it before calling.
void CallAudioControlManager::ReportMicState() {
  if (!mic_state_callback_)
    return;
  // Copied for the same reason as in OnStreamStateChange: the callback may replace itself while it
  // runs.
  const MicStateCallback callback = mic_state_callback_;
  callback(mic_enabled_ && mic_present_);
}

void CallAudioControlManager::SetStreamStateCallback(
    StreamStateCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetStreamStateCallback");
  stream_state_callback_ = std::move(callback);
}

// Setting a callback doesn't deliver the current state; the first notification comes with the next
// report.
void CallAudioControlManager::SetMicStateCallback(MicStateCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetMicStateCallback");
  mic_state_callback_ = std::move(callback);
}

void CallAudioControlManager::SetPlayerVolumeCallback(
    PlayerVolumeCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetPlayerVolumeCallback");
  player_volume_callback_ = std::move(callback);
}

void CallAudioControlManager::SetDialogueEndCallback(
    DialogueEndCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetDialogueEndCallback");
  dialogue_end_callback_ = std::move(callback);
}

// ---- CallAudioControlPlayerManager ------------------------------------------

CallAudioControlPlayerManager::CallAudioControlPlayerManager() = default;

// Runs before the base destructor, so the player goes first, then the incoming stream it reads
// from, and the AI audio stream last.
CallAudioControlPlayerManager::~CallAudioControlPlayerManager() {
  CHECK_ON_LOOPER(checker_, "~CallAudioControlPlayerManager");
  media_player_.reset();
  in_stream_handler_.reset();
}

int32_t CallAudioControlPlayerManager::Init() {
  CHECK_ON_LOOPER(checker_, "Init");
  KLOG(6) << "[call audio player manager] this = " << ControlAddress(this);
  media_player_ = std::make_shared<MediaPlayer>(kCallAiAudioPlayerId);
  media_player_->Preview(true);

  InStreamCreateParam in_stream;
  in_stream.stream_id = kAiTtsStreamInId;
  in_stream.connect_timeout_ms = kAudioConnectTimeoutMs;
  in_stream_handler_ = std::make_shared<InStreamHandler>(in_stream);
  in_stream_handler_->Init();

  // Set once the incoming stream that the URI names has been created and initialised.
  media_player_->SetUri(TtsPlayerSource());
  media_player_->EnableEnergyEvent(true);

  // Empty when this object is not owned by a shared pointer: the
  // notifications are then dropped.
  const std::weak_ptr<CallAudioControlPlayerManager> weak =
      std::static_pointer_cast<CallAudioControlPlayerManager>(
          weak_from_this().lock());
  media_player_->SetVolumeCallback(
      [weak](const std::string& source, int32_t volume) {
        std::shared_ptr<CallAudioControlPlayerManager> self = weak.lock();
        if (self == nullptr || !self->player_volume_callback_)
          return;
        // Looked up at each notification, so a callback set or replaced after Init takes effect.
        // self keeps the object alive until the call returns.
        const PlayerVolumeCallback callback = self->player_volume_callback_;
        callback(source, volume);
      });
  media_player_->SetDialogueEndCallback([weak](const std::string& source) {
    std::shared_ptr<CallAudioControlPlayerManager> self = weak.lock();
    if (self == nullptr || !self->dialogue_end_callback_)
      return;
    const DialogueEndCallback callback = self->dialogue_end_callback_;
    callback(source);
  });
  // The base Init comes last and asks PlaysThroughAudioStream, which is false here, so the AI
  // audio stream is created without a receive stream.
  return CallAudioControlManager::Init();
}

int32_t CallAudioControlPlayerManager::Enable(bool enable) {
  CHECK_ON_LOOPER(checker_, "Enable");
  const int32_t out_ret = CallAudioControlManager::Enable(enable);
  // Before Init both are null, and the base call has already returned -1 for the same reason.
  if (in_stream_handler_ == nullptr || media_player_ == nullptr)
    return out_ret;
  // The incoming stream and the player's preview follow the same switch, but their failures are
  // only logged; the caller sees the AI audio stream's result.
  const int32_t in_ret = in_stream_handler_->Enable(enable);
  KLOG(6) << "[call audio player manager] this = " << ControlAddress(this)
          << ", enable out stream : " << kAiAudioStreamId
          << " ret = " << out_ret << " enable in stream  " << kAiTtsStreamInId
          << " ret =  " << in_ret << ", enable = " << enable;
  media_player_->SetUri(TtsPlayerSource());
  const int32_t preview_ret = media_player_->Preview(enable);
  KLOG(6) << "[call audio player manager] this = " << ControlAddress(this)
          << ", preview mediaplayer ret = " << preview_ret;
  return out_ret;
}

int32_t CallAudioControlPlayerManager::FlushAudioPlay() {
  CHECK_ON_LOOPER(checker_, "FlushAudioPlay");
  return media_player_ != nullptr ? media_player_->Flush() : 0;
}

int32_t CallAudioControlPlayerManager::PauseAudioPlay(bool pause) {
  CHECK_ON_LOOPER(checker_, "PauseAudioPlay");
  if (media_player_ == nullptr)
    return 0;
  const int32_t ret = media_player_->Pause(pause);
  KLOG(6) << "[call audio player manager] this = " << ControlAddress(this)
          << ", pause = " << pause << ", result = " << ret;
  return ret;
}

bool CallAudioControlPlayerManager::IsAudioPlayRunning() {
  CHECK_ON_LOOPER(checker_, "IsAudioPlayRunning");
  // Without a player the test stops at the null check, so before Init the answer is false.
  return media_player_ != nullptr && media_player_->IsRunning();
}

bool CallAudioControlPlayerManager::PlaysThroughAudioStream() {
  CHECK_ON_LOOPER(checker_, "PlaysThroughAudioStream");
  return false;
}

}  // namespace kevda::av
