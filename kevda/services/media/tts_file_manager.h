// The process-wide registry of the read-aloud sessions' cache files.
//
// Each read-aloud session (named by the session id the session manager
// makes) has one TTSFile, made here by InitFileContext and dropped by
// DeleteFile; the map here is the only long-lived owner of a file. The
// session manager hands the session's audio and end of stream to it; the
// player's side asks how much is there; listeners hear how many bytes are on
// disk and when the stream has ended.
//
// Threads. The map and the listener list are guarded by one mutex; walks of
// the list run over a copy, and no file operation and no listener runs
// under the mutex, so a listener may call back in. Every disk write and
// every OnReceivedBytesInfo runs on the file looper: FileEOF and CloseFile
// post themselves there when called elsewhere, WriteFile refuses (see
// there). OnFileEOF is called on the main looper. The queries may be asked
// from any thread.
//
// Without a signed-in user there is no cache directory, and InitFileContext
// refuses the session rather than write into the working directory.
//
// The cache as a whole holds at most kMaxCacheBytes: a buffer that would
// take the directory past it first removes the oldest audio files that no
// session uses, and when that is not enough the reading it belongs to is
// discarded (TTSFile::DiscardInFileLooper).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/av/media_records.h"
#include "kevda/services/media/tts_file.h"

namespace kevda {

class ITTSFileManagerListener {
 public:
  virtual ~ITTSFileManagerListener() = default;
  // File looper. `index` counts the buffers written before this one (the
  // number written, at the end of the stream); `file_size` includes the
  // header. `is_local_file` marks the report of a complete file found on
  // disk (NotifyLocalFileBytesInfo).
  virtual void OnReceivedBytesInfo(const std::string& session_id,
                                   uint64_t index,
                                   uint64_t file_size,
                                   bool is_eof,
                                   bool is_local_file) = 0;
  // Main looper, once the end of the stream is written to the file.
  virtual void OnFileEOF(const std::string& /*session_id*/,
                         TTSErrorType /*error_type*/,
                         int32_t /*status*/,
                         const std::string& /*message*/) {}
};

class TTSFileManager {
 public:
  // 512 MiB: over four hours of the service's 16 kHz speech, far more than
  // the answers read again need, and still room for the longest reading of
  // the richest format beside the store.
  static constexpr uint64_t kMaxCacheBytes = 512ull * 1024 * 1024;
  static_assert(kMaxCacheBytes >
                    TTSFile::kMaxReadingBytes + TTSFile::kWavHeaderSize,
                "the longest reading must fit an empty cache");

  // Made by the first call; destroyed when the base library's singleton
  // scope ends. Files and their posted tasks reach it by plain pointer.
  static TTSFileManager* GetInstance();

  TTSFileManager(const TTSFileManager&) = delete;
  TTSFileManager& operator=(const TTSFileManager&) = delete;

  // Makes the session's file. false when the session already has one (also
  // while its DeleteFile is still on its way) or when nobody is signed in.
  bool InitFileContext(const std::string& session_id,
                       const std::string& voice_type,
                       uint32_t source,
                       const TTSUserConfig& config);
  // File looper only: elsewhere the buffer is refused (level 1) and false
  // answered, since buffers posted from two threads would lose their order.
  bool WriteFile(const std::string& session_id,
                 const std::string& data,
                 uint32_t codec_type,
                 int32_t sample_rate,
                 int32_t channel_num,
                 int32_t byte_width,
                 int32_t duration);
  // `error_type` (a TTSErrorType value) travels to OnFileEOF. Posts itself
  // to the file looper when called elsewhere.
  bool FileEOF(const std::string& session_id,
               int32_t error_type,
               int32_t status,
               const std::string& message);
  bool SetFileSensitiveFlag(const std::string& session_id, bool flag);
  // Posts itself to the file looper when called elsewhere.
  bool CloseFile(const std::string& session_id);
  // Ends the session: at once nothing more is written or ended for it; on
  // the file looper the session leaves the map, and an unfinished file is
  // removed from disk (a complete one stays as the cache). Always true.
  bool DeleteFile(const std::string& session_id);

  // Queries; each answers its default (and logs) for an unknown session.
  bool FileIsFinished(const std::string& session_id);
  bool IsFirstFrame(const std::string& session_id);
  // Whether the session's reading passed a bound and was discarded; false
  // for an unknown session, without a line.
  bool FileIsDiscarded(const std::string& session_id);
  // A FrameCodecType value; -1 while none is known.
  int32_t GetCodecType(const std::string& session_id);
  int32_t GetFileHeaderSize(const std::string& session_id);
  uint64_t GetFileSize(const std::string& session_id);
  // Milliseconds of audio in the file.
  uint64_t GetCurrentTimeLength(const std::string& session_id);
  std::string GetURI(const std::string& session_id);
  // Tells the listeners, on the file looper, that the whole file is there:
  // (session, 0, its size now, true, true).
  void NotifyLocalFileBytesInfo(const std::string& session_id);

  // Both run on the file looper (posted) and answer true at once. A
  // listener may stand in the list more than once. Removal also sweeps the
  // entries that expired.
  bool AddFileListener(const std::weak_ptr<ITTSFileManagerListener>& listener);
  bool RemoveFileListener(ITTSFileManagerListener* listener);

 private:
  TTSFileManager();
  ~TTSFileManager();
  static void Release(void* cell);

  std::shared_ptr<TTSFile> Find(const std::string& session_id) const;
  std::vector<std::weak_ptr<ITTSFileManagerListener>> Listeners() const;
  void DeleteFileInFileLooper(const std::string& session_id);
  // File looper. Whether `bytes` more of `file` keep the cache within
  // kMaxCacheBytes, after removing the oldest files no session uses if
  // need be.
  bool MakeRoomInFileLooper(const TTSFile& file, uint64_t bytes);
  // The bytes the live sessions' files hold, and their names.
  uint64_t LiveBytes(std::vector<std::string>* names) const;
  void OnWriteEOF(const std::string& session_id,
                  TTSErrorType error_type,
                  int32_t status,
                  const std::string& message);
  void OnReceivedBytesInfo(const std::string& session_id,
                           uint64_t index,
                           uint64_t file_size,
                           bool is_eof,
                           bool is_local_file);
  void OnReceivedBytesInfoInFileLooper(const std::string& session_id,
                                       uint64_t index,
                                       uint64_t file_size,
                                       bool is_eof,
                                       bool is_local_file);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<TTSFile>> files_;
  std::vector<std::weak_ptr<ITTSFileManagerListener>> listeners_;
  // File looper only: the bytes of the files in `idle_dir_` that no live
  // session holds, measured at each reading's first buffer and kept up to
  // date by the files that sessions leave behind and the removals here.
  std::string idle_dir_;
  uint64_t idle_bytes_ = 0;
};

}  // namespace kevda
