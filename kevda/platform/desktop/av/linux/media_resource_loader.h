// The loader that a user of the local audio player hands in with its source,
// and the engine-side source and adapter around it.
//
// A MediaResourceLoader serves the audio bytes itself (a cache file that is
// still being written, say) and reports how much of the source has arrived.
// The audio engine never calls it directly: it reads through a
// KEVDAMediaResourceLoader, which gives the source a request id of its own,
// copies every read out of the loader's buffer and forwards the loader's
// progress to the engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kevda {

struct ReadResult {
  enum Status : int32_t {
    kSuccess = 0,
    // Nothing new yet; ask again later.
    kTryAgain = 1,
    kEndOfStream = 2,
    // Also what a loader that serves files answers for a source whose file
    // is gone: one value for both.
    kError = 3,
  };
  int32_t status = kError;
  // The loader's bytes, valid until its next Read.
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

// Implemented by the player's user. Every operation may be called from the
// main looper and from the engine's decode thread; the loader calls the
// progress function on a thread of its own choosing.
class MediaResourceLoader {
 public:
  using ProgressCallback = std::function<void(const std::string& identifier,
                                              uint64_t first_count,
                                              uint64_t loaded_bytes,
                                              bool finished)>;

  virtual ~MediaResourceLoader() = default;
  virtual bool Open(uint64_t request_id, const std::string& path) = 0;
  // 0 on success, otherwise the loader's error code.
  virtual int32_t SeekTo(uint64_t request_id, uint64_t position) = 0;
  // Only the loader's own user reports the playback progress.
  virtual void UpdatePlayProgress(float speed, int64_t position_ms) = 0;
  // The next bytes after the previous read (at most `size`).
  virtual ReadResult Read(uint64_t request_id, uint64_t size) = 0;
  virtual void Close(uint64_t request_id) = 0;
  // The whole source has arrived.
  virtual bool FileIsFinished() = 0;
  // Replaces the progress function; an empty one removes it. Must not
  // return while a call of the previous function is still running, so that
  // whoever set it may go away as soon as it has removed it.
  virtual void SetProgressCallback(ProgressCallback callback) = 0;

  // The operations the read-aloud sessions' cache loader brings beside the
  // ones above; the engine does not call them. The defaults describe a
  // loader that knows nothing more than the above.
  struct ResourceInfo {
    std::string path;
    uint64_t loaded_bytes = 0;
    bool finished = false;
  };
  virtual ResourceInfo GetResourceInfo() { return {}; }
  virtual bool IsEndOfStream(uint64_t /*request_id*/) { return false; }
  virtual uint64_t GetFileHeaderSize() { return 0; }
};

class KEVDAMediaResourceLoader;

// The engine's view of a source: its URI and the adapter around the user's
// loader (set by the player right after construction).
class KEVDAMediaDataSource {
 public:
  explicit KEVDAMediaDataSource(const std::string& uri) : uri(uri) {}

  std::string uri;
  std::shared_ptr<KEVDAMediaResourceLoader> resource_loader_;
};

// Forwards to one MediaResourceLoader under a request id of its own. Made on
// the main looper; Open, Read, SeekTo, Close and FileIsFinished run on the
// engine's main-looper work and its decode thread (never at once), the
// progress function on the loader's thread.
class KEVDAMediaResourceLoader {
 public:
  using EngineProgressCallback =
      std::function<void(uint64_t loaded_bytes, bool finished)>;

  explicit KEVDAMediaResourceLoader(
      std::shared_ptr<MediaResourceLoader> loader);
  ~KEVDAMediaResourceLoader();
  KEVDAMediaResourceLoader(const KEVDAMediaResourceLoader&) = delete;
  KEVDAMediaResourceLoader& operator=(const KEVDAMediaResourceLoader&) = delete;

  bool Open(const std::string& path);
  // A copy of the bytes read; empty unless `status` is kSuccess.
  std::vector<uint8_t> Read(uint64_t size, int32_t& status);
  bool SeekTo(uint64_t position);
  // Ends the request of the last Open; nothing when it has none.
  void Close();
  bool FileIsFinished();
  // Once this returns, the previous function is neither running nor called
  // again.
  void SetProgressCallback(EngineProgressCallback callback);

  uint64_t request_id() const { return request_id_; }

  // The state the loader's progress function reaches; the function holds it
  // weakly, so a report that comes in as the adapter goes finds nothing.
  class ProgressRelay;

 private:
  void _Init();

  std::shared_ptr<MediaResourceLoader> loader_;
  uint64_t request_id_ = 0;
  // Opened and not closed since: Close reaches the loader once per Open.
  std::atomic<bool> opened_{false};
  std::shared_ptr<ProgressRelay> progress_;
};

}  // namespace kevda
