// The local audio player: one engine of its own, to which every operation
// is forwarded. A source with a loader reaches the engine through a fresh
// adapter (a new request id each time); one without goes to the engine's
// file path. Every source given is kept until the player goes.
#pragma once

#include <memory>
#include <vector>

#include "kevda/platform/desktop/av/linux/audio_player.h"

namespace kevda {

class KEVDAAudioEngine;

class KEVDAAudioPlayer : public AudioPlayer {
 public:
  KEVDAAudioPlayer();
  ~KEVDAAudioPlayer() override;

  void SetDataSource(std::unique_ptr<MediaDataSource> data_source) override;
  void Discard(std::unique_ptr<MediaDataSource> object) override;
  void Prepare() override;
  void Start() override;
  void Pause() override;
  void Stop() override;
  void Reset() override;
  void SetSpeed(float speed) override;
  float GetSpeed() override;
  void SetVolume(float volume) override;
  void SetLooping(bool looping) override;
  int64_t GetCurrentPosition() override;
  int64_t GetDuration() override;
  Status GetStatus() override;
  void SetOnPreparedListener(std::function<void()> listener) override;
  void SetOnCompletionListener(std::function<void()> listener) override;
  void SetOnErrorListener(std::function<void(const Error&)> listener) override;
  void SetOnStatusChangedListener(
      std::function<void(Status)> listener) override;

  // The engine, for tests that look at its device.
  const std::shared_ptr<KEVDAAudioEngine>& engine() const { return player_; }

 private:
  std::vector<std::unique_ptr<MediaDataSource>> data_sources_;
  std::shared_ptr<KEVDAAudioEngine> player_;
};

}  // namespace kevda
