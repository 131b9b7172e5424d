// The local audio player and the service that hands players out (core
// service 9, QueryMediaPlayerService).
//
// A player plays one source through an audio engine of its own and reports
// preparation, completion, errors and status changes to the functions its
// user sets. Its control calls return at once; the engine does their work on
// the main looper and calls the listeners on the main looper or on its decode
// thread (status changes while loading).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kevda/framework/runtime/service.h"
#include "kevda/platform/desktop/av/linux/media_resource_loader.h"

namespace kevda {

// A source: a URI and, optionally, the loader that serves its bytes.
class MediaDataSource {
 public:
  virtual ~MediaDataSource() = default;
  virtual void SetResourceLoader(
      std::shared_ptr<MediaResourceLoader> loader) = 0;
  virtual const std::string& GetUri() = 0;
  // Empty when none was set.
  virtual const std::shared_ptr<MediaResourceLoader>& GetResourceLoader() = 0;
};

class UriMediaDataSource : public MediaDataSource {
 public:
  explicit UriMediaDataSource(std::string uri);
  ~UriMediaDataSource() override;

  void SetResourceLoader(std::shared_ptr<MediaResourceLoader> loader) override;
  const std::string& GetUri() override { return uri_; }
  const std::shared_ptr<MediaResourceLoader>& GetResourceLoader() override {
    return resource_loader_;
  }

 private:
  std::string uri_;
  std::shared_ptr<MediaResourceLoader> resource_loader_;
};

class AudioPlayer {
 public:
  struct Error {
    int32_t code = 0;
    std::string message;
  };
  enum Status : int32_t {
    kIdle = 0,  // not started, or stopped
    kPlaying = 1,
    kPaused = 2,
    kLoading = 3,  // started and waiting for data
  };
  // The listener of a feature no player here has; its argument list is kept
  // open for it.
  using DataSourcePlayCompletionListener =
      std::function<void(const std::string& uri)>;

  virtual ~AudioPlayer() = default;
  virtual void SetDataSource(std::unique_ptr<MediaDataSource> data_source) = 0;
  // Takes an object and destroys it; nothing calls it.
  virtual void Discard(std::unique_ptr<MediaDataSource> object) = 0;
  virtual void Prepare() = 0;
  virtual void Start() = 0;
  virtual void Pause() = 0;
  virtual void Stop() = 0;
  virtual void Reset() = 0;
  virtual void SetSpeed(float speed) = 0;
  virtual float GetSpeed() = 0;
  virtual void SetVolume(float volume) = 0;
  virtual void SetLooping(bool looping) = 0;
  virtual int64_t GetCurrentPosition() = 0;
  virtual int64_t GetDuration() = 0;
  virtual Status GetStatus() = 0;
  virtual void SetOnPreparedListener(std::function<void()> listener) = 0;
  virtual void SetOnCompletionListener(std::function<void()> listener) = 0;
  virtual void SetOnDataSourcePlayCompletionListener(
      DataSourcePlayCompletionListener listener);
  virtual void SetOnErrorListener(
      std::function<void(const Error&)> listener) = 0;
  virtual void SetOnStatusChangedListener(
      std::function<void(Status)> listener) = 0;
};

class MediaPlayerService : public CoreService {
 public:
  ~MediaPlayerService() override = default;
  virtual std::unique_ptr<AudioPlayer> CreateAudioPlayer() = 0;
  // The same as CreateAudioPlayer; nothing calls it.
  virtual std::unique_ptr<AudioPlayer> CreateLocalAudioPlayer() = 0;
};

}  // namespace kevda
