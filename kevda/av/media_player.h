// One media-player device of the audio/video library (device class 7): the
// device is added when the player is made and removed when it goes; the
// player sets its source, looping, volume and energy notifications,
// previews, pauses, flushes and asks whether it runs, and hands the
// device's volume and dialogue-end notifications to two callbacks.
//
// The player keeps no playback state of its own: running, paused and
// flushed are the library device's, asked through IsRunning.
//
// Lives on kevda's main looper: its owners call there, and the device
// notifications arrive there through the media event manager. Every entry
// point checks it; no lock is taken. The callbacks run synchronously inside
// the notification.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/av/event_dispatchers.h"

namespace kevda::av {

class MediaPlayer : public std::enable_shared_from_this<MediaPlayer>,
                    public IDeviceEventListener {
 public:
  using VolumeCallback =
      std::function<void(const std::string& source, int32_t volume)>;
  using DialogueEndCallback = std::function<void(const std::string& source)>;

  // Adds the device {"class": "media-player"} and joins the device
  // dispatcher. The player exists even when the library refused the device.
  explicit MediaPlayer(const std::string& name);
  // Removes the device, leaves the dispatcher and drops both callbacks.
  ~MediaPlayer() override;
  MediaPlayer(const MediaPlayer&) = delete;
  MediaPlayer& operator=(const MediaPlayer&) = delete;

  // Each setting write carries only its own key, so the player's other
  // settings stay as they were. The library's result, 0 on success.
  int32_t SetUri(const std::string& uri);
  int32_t SetLoop(bool loop);
  int32_t SetVolume(uint32_t volume);
  int32_t EnableEnergyEvent(bool enable);
  int32_t Preview(bool preview);
  // true pauses, false resumes.
  int32_t Pause(bool pause);
  // Drops what the device holds and has not played.
  int32_t Flush();
  // The device's jitter-buffer state is 1. A missing state reads 0; one of
  // another type is logged and read as the library reads it as an int32.
  bool IsRunning();

  void SetVolumeCallback(VolumeCallback callback);
  void SetDialogueEndCallback(DialogueEndCallback callback);

  // Media-player notifications (class 7, type 7) of this device: the volume
  // to the volume callback first, then a "dialogue-end" of 1 to the
  // dialogue-end callback.
  void OnDeviceEvent(vomrex::vomrex_data& event) override;

  const std::string& name() const { return name_; }

 private:
  void HandlerPlayerVolumeEvent(vomrex::vomrex_data& event);

  const std::string name_;
  VolumeCallback volume_callback_;
  DialogueEndCallback dialogue_end_callback_;
  base::threading::LooperChecker checker_{"MediaPlayer"};
};

}  // namespace kevda::av
