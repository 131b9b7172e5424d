#include "kevda/av/media_player.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/av/vomrex_handlers/vomrex_event_fields.h"

namespace kevda::av {
namespace {

constexpr char kPlayerSettingPath[] = "device.media-player.%s.setting";
// The library's media-player notification ("player-volume").
constexpr int32_t kPlayerNotification = 7;

const void* PlayerAddress(const MediaPlayer* player) {
  return static_cast<const void*>(player);
}

// A setting update with the one key, so the player's other keys stay.
template <typename T>
int32_t UpdatePlayerSetting(const std::string& name, const char* key, T value) {
  vomrex::vomrex_data setting;
  setting[key] = value;
  return vomrex::UpdateVomrexProperty(kPlayerSettingPath, name,
                                      std::move(setting));
}

}  // namespace

MediaPlayer::MediaPlayer(const std::string& name) : name_(name) {
  CHECK_ON_LOOPER(checker_, "MediaPlayer");
  vomrex::vomrex_data settings;
  settings["class"] = "media-player";
  const int32_t ret = vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER,
                                        name_.c_str(), settings.handle());
  KLOG(6) << "[media player] this = " << PlayerAddress(this) << ", add player "
          << name_ << " ret = " << ret;
  DeviceEventDispatcher::GetInstance()->AddListener(this);
}

MediaPlayer::~MediaPlayer() {
  CHECK_ON_LOOPER(checker_, "~MediaPlayer");
  const int32_t ret =
      vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, name_.c_str());
  KLOG(6) << "[media player] this = " << PlayerAddress(this)
          << ", remove player " << name_ << " ret = " << ret;
  if (auto* dispatcher = DeviceEventDispatcher::GetInstanceIfExists())
    dispatcher->RemoveListener(this);
  volume_callback_ = nullptr;
  dialogue_end_callback_ = nullptr;
}

int32_t MediaPlayer::SetUri(const std::string& uri) {
  CHECK_ON_LOOPER(checker_, "SetUri");
  const int32_t ret = UpdatePlayerSetting(name_, "uri", uri);
  KLOG(6) << "[media player] this = " << PlayerAddress(this) << ", set " << uri
          << " to player : " << name_ << " ret = " << ret;
  return ret;
}

int32_t MediaPlayer::SetLoop(bool loop) {
  CHECK_ON_LOOPER(checker_, "SetLoop");
  const int32_t ret = UpdatePlayerSetting(name_, "loop", loop);
  KLOG(6) << "[media player] this = " << PlayerAddress(this) << ", set loop "
          << loop << " to player : " << name_ << " ret = " << ret;
  return ret;
}

int32_t MediaPlayer::SetVolume(uint32_t volume) {
  CHECK_ON_LOOPER(checker_, "SetVolume");
  const int32_t ret = UpdatePlayerSetting(name_, "volume", volume);
  KLOG(6) << "[media player] set volume, this = " << PlayerAddress(this)
          << ", player : " << name_ << " volume = " << volume
          << ", ret = " << ret;
  return ret;
}

int32_t MediaPlayer::EnableEnergyEvent(bool enable) {
  CHECK_ON_LOOPER(checker_, "EnableEnergyEvent");
  const int32_t ret =
      UpdatePlayerSetting(name_, "enable-volume-notify", enable);
  KLOG(6) << "[media player] this = " << PlayerAddress(this)
          << "set enable energy event " << enable << " to player : " << name_
          << " ret = " << ret;
  return ret;
}

int32_t MediaPlayer::Preview(bool preview) {
  CHECK_ON_LOOPER(checker_, "Preview");
  const int32_t ret = vomrex::SetVomrexProperty(
      "device.media-player.%s.preview", name_,
      vomrex::vomrex_data(vomrex_variant_bool_alloc(preview)));
  KLOG(6) << "[media player] this = " << PlayerAddress(this)
          << ", preview player : " << name_ << " preview : " << preview
          << " ret = " << ret;
  return ret;
}

int32_t MediaPlayer::Pause(bool pause) {
  CHECK_ON_LOOPER(checker_, "Pause");
  const int32_t ret = vomrex::ExecuteVomrexProperty(
      "device.media-player.%s.pause", name_,
      vomrex::vomrex_data(vomrex_variant_bool_alloc(pause)));
  KLOG(6) << "[media player] this = " << PlayerAddress(this)
          << ", pause player : " << name_ << " pause : " << pause
          << " ret = " << ret;
  return ret;
}

int32_t MediaPlayer::Flush() {
  CHECK_ON_LOOPER(checker_, "Flush");
  const int32_t ret = vomrex::ExecuteVomrexProperty(
      "device.media-player.%s.flush", name_,
      vomrex::vomrex_data(vomrex_variant_int32_alloc(1)));
  KLOG(6) << "[media player] this = " << PlayerAddress(this)
          << "flush player : " << name_ << " ret = " << ret;
  return ret;
}

bool MediaPlayer::IsRunning() {
  CHECK_ON_LOOPER(checker_, "IsRunning");
  const vomrex::vomrex_data state = vomrex::GetVomrexPropertyFormatted(
      "device.media-player.%s.jitter-buffer-state", name_);
  if (state.type() != 'i') {
    KLOG(4) << "[media player] is running, this = " << PlayerAddress(this)
            << ", state not int32! player_name = " << name_;
  }
  return state.ToInt32() == 1;
}

void MediaPlayer::SetVolumeCallback(VolumeCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetVolumeCallback");
  volume_callback_ = std::move(callback);
}

void MediaPlayer::SetDialogueEndCallback(DialogueEndCallback callback) {
  CHECK_ON_LOOPER(checker_, "SetDialogueEndCallback");
  dialogue_end_callback_ = std::move(callback);
}

void MediaPlayer::OnDeviceEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnDeviceEvent");
  if (event_fields::Int32Of(event, "class") != VOMREX_DEVICE_MEDIA_PLAYER ||
      event_fields::Int32Of(event, "type") != kPlayerNotification) {
    return;
  }
  HandlerPlayerVolumeEvent(event);
}

void MediaPlayer::HandlerPlayerVolumeEvent(vomrex::vomrex_data& event) {
  const std::string source = event_fields::StringOr(event, "source");
  if (source != name_)
    return;
  // An owner may let the player go from inside a callback: what follows the
  // first call keeps the player alive when it can, and uses locals only.
  const std::shared_ptr<MediaPlayer> keep = weak_from_this().lock();
  const DialogueEndCallback dialogue_end = dialogue_end_callback_;
  const void* address = PlayerAddress(this);
  if (volume_callback_) {
    const VolumeCallback volume = volume_callback_;
    volume(source, event_fields::Int32Of(event, "volume"));
  }
  if (event_fields::Uint32Of(event, "dialogue-end") != 1)
    return;
  KLOG(6) << "[media player] handle player volume event, this = " << address
          << ", dialogue_end, source = " << source;
  if (dialogue_end)
    dialogue_end(source);
}

}  // namespace kevda::av
