/*
 * Puts the generic player interface in front of one audio engine and holds the URI sources handed
 * to it. A source is given its loader first; SetDataSource then turns it into the engine's own
 * source, and preparing and starting follow. Control calls go straight to the engine and return
 * nothing, so their outcome comes back through the status getter and the listeners.
 */
#include "kevda/platform/desktop/av/linux/kevda_audio_player.h"

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "kevda/platform/desktop/av/linux/kevda_audio_engine.h"

namespace kevda {

void AudioPlayer::SetOnDataSourcePlayCompletionListener(
    DataSourcePlayCompletionListener listener) {
  KLOG(1) << "SetOnDataSourcePlayCompletionListener not support";
  // The listener is a by-value copy, so this just drops what it captured; it is never called.
  listener = nullptr;
}

UriMediaDataSource::UriMediaDataSource(std::string uri) : uri_(std::move(uri)) {
  KLOG(6) << "[uri media data source] alloc, this = "
          << static_cast<const void*>(this) << ", uri = " << uri_;
}

UriMediaDataSource::~UriMediaDataSource() {
  KLOG(6) << "[uri media data source] dealloc, this = "
          << static_cast<const void*>(this) << ", uri = " << uri_;
  resource_loader_.reset();
}

void UriMediaDataSource::SetResourceLoader(
    std::shared_ptr<MediaResourceLoader> loader) {
  // SetDataSource reads the loader once, so one set after that call does not reach the engine.
  resource_loader_ = std::move(loader);
}

// The engine stays set until the destructor, so the forwarding methods use it unchecked.
KEVDAAudioPlayer::KEVDAAudioPlayer()
    : player_(std::make_shared<KEVDAAudioEngine>()) {}

KEVDAAudioPlayer::~KEVDAAudioPlayer() {
  // The engine stops when its last reference goes; the sources after it.
  player_.reset();
  data_sources_.clear();
}

void KEVDAAudioPlayer::SetDataSource(
    std::unique_ptr<MediaDataSource> data_source) {
  KLOG(6) << "enter";
  if (!player_ || !data_source) {
    KLOG(3) << "!player_ || !data_source";
    return;
  }
  const std::string uri = data_source->GetUri();
  if (uri.empty()) {
    KLOG(3) << "uri is empty";
    // A rejected source is destroyed on return, and the engine keeps the one it had.
    return;
  }
  if (data_source->GetResourceLoader()) {
    auto adapter = std::make_shared<KEVDAMediaResourceLoader>(
        data_source->GetResourceLoader());
    auto source = std::make_shared<KEVDAMediaDataSource>(uri);
    source->resource_loader_ = std::move(adapter);
    player_->setDataSource(std::move(source));
  } else {
    player_->setFilePath(uri);
  }
  data_sources_.push_back(std::move(data_source));
}

void KEVDAAudioPlayer::Discard(std::unique_ptr<MediaDataSource> object) {
  object.reset();
}

void KEVDAAudioPlayer::Prepare() {
  player_->prepare();
}

void KEVDAAudioPlayer::Start() {
  player_->start();
}

void KEVDAAudioPlayer::Pause() {
  player_->pause();
}

// Can return while the decode thread is still blocked in a read; the status turns idle once that
// thread has ended. Neither completion nor a status change is reported for it.
void KEVDAAudioPlayer::Stop() {
  player_->stop();
}

void KEVDAAudioPlayer::Reset() {
  player_->reset();
}

void KEVDAAudioPlayer::SetSpeed(float speed) {
  player_->setSpeed(speed);
}

float KEVDAAudioPlayer::GetSpeed() {
  return player_->getSpeed();
}

void KEVDAAudioPlayer::SetVolume(float volume) {
  player_->setVolume(volume);
}

void KEVDAAudioPlayer::SetLooping(bool looping) {
  player_->setLooping(looping);
}

int64_t KEVDAAudioPlayer::GetCurrentPosition() {
  return player_->getCurrentPosition();
}

int64_t KEVDAAudioPlayer::GetDuration() {
  return player_->getDuration();
}

AudioPlayer::Status KEVDAAudioPlayer::GetStatus() {
  const int32_t status = player_->getStatus();
  // Playing, paused and loading are 1 to 3 and pass through; any other engine value reads as idle.
  if (status >= kPlaying && status <= kLoading)
    return static_cast<Status>(status);
  return kIdle;
}

void KEVDAAudioPlayer::SetOnPreparedListener(std::function<void()> listener) {
  player_->setOnPreparedListener(std::move(listener));
}

void KEVDAAudioPlayer::SetOnCompletionListener(std::function<void()> listener) {
  player_->setOnCompletionListener(std::move(listener));
}

void KEVDAAudioPlayer::SetOnErrorListener(
    std::function<void(const Error&)> listener) {
  player_->setOnErrorListener(std::move(listener));
}

void KEVDAAudioPlayer::SetOnStatusChangedListener(
    std::function<void(Status)> listener) {
  player_->setOnStatusChangedListener(std::move(listener));
}

}  // namespace kevda
