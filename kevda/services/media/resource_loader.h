// The source behind one read-aloud session's audio player: it serves the
// player's reads from the session's cache file while the file manager still
// writes it, and watches how far the player has got so that a playback that
// runs out of audio waits until enough is buffered again.
//
// The file manager knows how many bytes and milliseconds are on disk and
// whether the stream has ended; the loader asks it at every read and never
// reads past what it says is written. When the player stalls with little
// audio ahead, a lack of data begins (event 300): reads then answer "no data
// yet" until 2000 ms (the first lack), 3000 ms (the second) or 5000 ms (any
// later one) are buffered ahead of the player, or the file is complete. Its
// end is event 301; a lack longer than speed x 10 000 ms is reported once as
// 302.
//
// Threads. The player reads (Open, Read, SeekTo, Close) on its decode thread
// and on the main looper, one at a time; the stream and the open requests
// are guarded by a lock of their own all the same. UpdatePlayProgress runs on
// the main looper (the player manager's tick), OnReceivedBytesInfo on the
// file looper. What one side writes and another reads is atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "kevda/platform/desktop/av/linux/media_resource_loader.h"
#include "kevda/services/media/tts_file_manager.h"

namespace kevda {

// The code of an event of a read-aloud session's player or loader.
using TTSErrorCode = int32_t;
// The player stalled with too little audio ahead: reads are held back.
inline constexpr TTSErrorCode kTTSResourceLoaderLackStart = 300;
inline constexpr TTSErrorCode kTTSResourceLoaderLackStop = 301;
// A lack of data has lasted longer than speed x 10 000 ms.
inline constexpr TTSErrorCode kTTSResourceLoaderLackTimeout = 302;

class ResourceLoader : public MediaResourceLoader,
                       public std::enable_shared_from_this<ResourceLoader>,
                       public ITTSFileManagerListener {
 public:
  // The largest read ReadData serves, and the size of the loader's buffer.
  static constexpr uint64_t kBufferSize = 32768;

  using DataListener = ProgressCallback;
  using ErrorHandler = std::function<
      void(const std::string& session_id, TTSErrorCode, const std::string&)>;
  // Monotonic milliseconds.
  using Clock = std::function<uint64_t()>;

  // `clock` defaults to the system's monotonic clock.
  explicit ResourceLoader(const std::string& session_id, Clock clock = {});
  ~ResourceLoader() override;
  ResourceLoader(const ResourceLoader&) = delete;
  ResourceLoader& operator=(const ResourceLoader&) = delete;

  // MediaResourceLoader.
  // Opens `url` (the previous file is closed) and records the request, also
  // when the open failed.
  bool Open(uint64_t request_id, const std::string& url) override;
  // 0, or -1 without an open file or when the seek failed.
  int32_t SeekTo(uint64_t request_id, uint64_t position) override;
  // Main looper: the player's speed and position; a position of 0 (the
  // player has not begun) is only recorded.
  void UpdatePlayProgress(float speed, int64_t position_ms) override;
  // The player's read: ReadData.
  ReadResult Read(uint64_t request_id, uint64_t size) override;
  // Forgets the request; the file closes with the last open one.
  void Close(uint64_t request_id) override;
  bool FileIsFinished() override;
  // Called on the file looper with what the file manager reports for this
  // session. Does not return while a call of the previous one runs.
  void SetProgressCallback(ProgressCallback callback) override;
  // The cache file's path, the bytes on disk and whether the file is
  // complete.
  ResourceInfo GetResourceInfo() override;
  // The file is complete and a read has reached its end (since the last
  // seek).
  bool IsEndOfStream(uint64_t request_id) override;
  uint64_t GetFileHeaderSize() override;

  // At most kBufferSize bytes into the loader's own buffer; the data stays
  // valid until the next read.
  ReadResult ReadData(uint64_t request_id, uint64_t size);
  // Up to `size` bytes into `buffer`.
  ReadResult Read(uint64_t request_id, char* buffer, uint64_t size);

  // ITTSFileManagerListener (file looper).
  void OnReceivedBytesInfo(const std::string& session_id,
                           uint64_t index,
                           uint64_t file_size,
                           bool is_eof,
                           bool is_local_file) override;

  // "audio/aac" for an AAC cache file, "audio/wav" otherwise.
  std::string ContentType();
  // -1: the length is not known (the file grows).
  int64_t content_length() const { return content_length_; }
  // Main looper; called with the session id, the code and its message.
  void SetErrorHandler(ErrorHandler handler);
  // Adds the loader to the file manager's listeners by weak reference; the
  // loader must already be held by a shared pointer.
  void RegisterFileListener();

  const std::string& session_id() const { return session_id_; }
  int32_t lack_count() const { return lack_count_.load(); }
  bool lacking() const { return lacking_.load(); }
  // The player position of the last progress report, in milliseconds.
  int64_t last_play_position() const { return last_play_position_.load(); }

 private:
  // Main looper.
  void UpdatePlayStatus(bool lacking);
  void InvokeResourceLoaderErrorCodeHandler(TTSErrorCode code,
                                            const std::string& message);
  // Under stream_mutex_.
  ReadResult ReadLocked(char* buffer, uint64_t size);
  void CloseStreamLocked();
  // Milliseconds of audio the file must hold ahead of the player before a
  // held-back read is served.
  int64_t HoldBackThreshold() const;

  const int64_t content_length_ = -1;
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> last_play_position_{0};
  std::atomic<int32_t> lack_count_{0};
  std::atomic<float> speed_{1.0f};
  std::atomic<bool> eof_read_{false};
  std::atomic<bool> lacking_{false};
  // Main looper only.
  bool lack_timeout_reported_ = false;
  uint64_t lack_start_ms_ = 0;

  std::mutex stream_mutex_;
  std::ifstream stream_;
  std::array<char, kBufferSize> buffer_{};
  std::set<uint64_t> request_ids_;

  const std::string session_id_;
  // Read and written under stream_mutex_.
  std::string uri_;
  const Clock clock_;

  // Held across each call of the listener (see SetProgressCallback).
  std::mutex listener_mutex_;
  DataListener data_listener_;
  // Main looper.
  ErrorHandler error_handler_;
};

}  // namespace kevda
