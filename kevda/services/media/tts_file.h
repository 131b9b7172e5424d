// The on-disk cache of one read-aloud session's synthesized speech.
//
// A file is named after what it reads (the MD5 text of the answer's ids, the
// voice and the text), so that the same answer read again with the same
// voice finds its audio on disk. PCM audio is stored as ".wav" behind a
// 44-byte header whose sizes say "still growing" (0xFFFFFFBF / 0xFFFFFF9B)
// until the end of the stream patches in the real ones; AAC audio is stored
// raw as ".aac". A file counts as complete only when the store "tts_file_zkv"
// beside it holds its duration: the record is removed when a new stream
// starts writing that name and written again only at a successful end, so a
// stream cut short never passes for a whole answer.
//
// Threads. The object is made on the caller's thread (kevda's main looper):
// it works out its path and reads the store there. Every disk write (the
// audio, the header, the record, the removal of an old or unfinished file)
// runs on the file looper; operations that must run there refuse elsewhere
// with a level-1 line. The counters and flags that the player's side reads
// while the file looper writes are atomic, and the path has a lock of its
// own. Tasks the file posts hold a weak reference or copies, never the file
// itself, so the owner's reference decides its life.
//
// Without a signed-in user there is no cache directory: such a file has an
// empty path, writes nothing anywhere, and HasDirectory() says so, so that
// the owner can refuse the session.
//
// Bounds. What a voice service sends is taken only as far as the reading
// can use it: a reading holds at most ReadingBoundMs(text) of audio and
// kMaxAudioBytesPerMs bytes for each of those milliseconds, and a frame
// whose bytes disagree with the duration it announces is refused (the file
// then has a hole and never counts as complete). A reading that passes its
// bound is discarded: its file goes, nothing more is written, and its end
// is reported at once as the synthesis side's own failure (kHandlerEOF,
// kDiscardedStatus), whatever the service says later.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kevda/av/media_records.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

// The kind of end or error that travels with a read-aloud session's end of
// stream and with its errors.
enum class TTSErrorType : int32_t {
  kIllegalArgument = 1,
  // The synthesis server ended the stream.
  kServerEOF = 2,
  kPlayerError = 3,
  kResourceLoaderError = 4,
  // The synthesis handler ended the stream itself (time-outs, teardown).
  kHandlerEOF = 5,
};

class TTSFile : public std::enable_shared_from_this<TTSFile> {
 public:
  static constexpr char kStoreName[] = "tts_file_zkv";
  static constexpr int32_t kWavHeaderSize = 44;
  // The data size a PCM header carries while the stream still grows.
  static constexpr uint32_t kStreamingDataSize = 0xFFFFFF9Bu;

  // Speech per character of the text at the slowest voice: a script that
  // speaks a syllable per character takes under half a second for one even
  // when read slowly, and a letter of an alphabet far less; twice that.
  static constexpr int64_t kMaxSpeechMsPerChar = 1000;
  // Pauses, the voice's lead-in and lead-out, a very short text.
  static constexpr int64_t kSpeechAllowanceMs = 60 * 1000;
  // The longest reading of all, and that of a reading whose text only the
  // service knows (a history answer named by its id): an hour is several
  // times the longest answer a chat gives.
  static constexpr int64_t kMaxReadingMs = 60 * 60 * 1000;
  // Bytes per millisecond of audio: 48 kHz mono 16-bit PCM, the richest
  // speech format a voice service sends (it sends 16 kHz mono, 32 bytes);
  // compressed audio needs far fewer.
  static constexpr uint64_t kMaxAudioBytesPerMs = 96;
  // Compressed audio (AAC and the rest) cannot be measured here, only
  // weighed: 320 kbit/s is the top of AAC's stereo rates, and a frame may
  // hold one AAC frame of two channels at its largest (2 x 768 bytes) with
  // its header beyond what its announced duration holds at that rate.
  static constexpr uint64_t kMaxCompressedBytesPerMs = 40;
  static constexpr uint64_t kCompressedFrameSlackBytes = 2048;
  // How far the length of a PCM frame that announces a duration may stray
  // from it: 20 ms and a tenth of it cover a service's rounding, never a
  // frame of other audio (a PCM frame that announces none is measured).
  static constexpr int64_t kPcmDurationSlackMs = 20;
  // The status a discarded reading ends with (error type kHandlerEOF): the
  // session is ended from this side because its service would not stop.
  static constexpr int32_t kDiscardedStatus = 403;
  static constexpr char kDiscardedMessage[] = "close timeout";

  // The most audio a reading of `text` (UTF-8) may hold: kMaxReadingMs for
  // an empty text, else kSpeechAllowanceMs and kMaxSpeechMsPerChar for each
  // character, at most kMaxReadingMs.
  static int64_t ReadingBoundMs(const std::string& text);
  static constexpr uint64_t kMaxReadingBytes =
      static_cast<uint64_t>(kMaxReadingMs) * kMaxAudioBytesPerMs;
  // The header's 32-bit sizes hold the data size and the data size + 36,
  // and the streaming size stands for "still growing": no reading reaches
  // them.
  static_assert(kMaxReadingBytes + 36u < kStreamingDataSize,
                "a reading's bound must keep the WAV sizes from wrapping");

  // (session id, file size, buffer index, end of stream).
  using ReceivedBytesInfoCallback =
      std::function<void(const std::string&, uint64_t, uint64_t, bool)>;
  // (session id, result of the removal: 0 or errno).
  using DeleteFileCallback = std::function<void(const std::string&, int32_t)>;
  // (session id, error type, status, message).
  using WriteEOFCallback = std::function<
      void(const std::string&, TTSErrorType, int32_t, const std::string&)>;
  // File looper: (this file, bytes of a buffer it would take) -> whether
  // the cache has room for them; false discards the reading.
  using RoomCallback = std::function<bool(const TTSFile&, uint64_t)>;

  // Works out the path from the content, opens the store and looks for a
  // complete file of the same content. An unfinished leftover of that name
  // is removed (on the file looper).
  TTSFile(const std::string& session_id,
          const std::string& voice_type,
          uint32_t source,
          const TTSUserConfig& config);
  virtual ~TTSFile();
  TTSFile(const TTSFile&) = delete;
  TTSFile& operator=(const TTSFile&) = delete;

  // The signed-in user's cache directory "<user dir>/tts/audio/", made when
  // missing; empty (with a level-1 line) when nobody is signed in.
  static std::string GetURIPrefix();
  // ".wav" for PCM, ".aac" for AAC; empty, with a level-1 line, for any
  // other codec.
  std::string FileExtension(int32_t codec_type) const;

  // File looper. Accepts one buffer; the first one fixes the format and the
  // extension. A session whose file was complete on disk starts the file
  // anew under the same name. A PCM buffer whose rate, channel count or byte
  // width is not positive counts as 0 ms.
  void WriteFile(const std::string& data,
                 uint32_t codec_type,
                 int32_t sample_rate,
                 int32_t channel_num,
                 int32_t byte_width,
                 int32_t duration);
  // File looper. Records the end of the stream; it is written once every
  // queued buffer is. `error_type` is what the end-of-stream report carries.
  void EOFFile(int32_t status,
               const std::string& message,
               TTSErrorType error_type = TTSErrorType::kServerEOF);
  // Any thread. Nothing further is written or ended.
  void MarkInterruptFlag();
  // File looper. Ends the reading as passing its bound: the queue and the
  // file on disk go, later buffers and ends are dropped, and the end is
  // reported as (kHandlerEOF, kDiscardedStatus, kDiscardedMessage).
  // `why` goes to the log.
  void DiscardInFileLooper(const std::string& why);
  // Any thread; the mark is only recorded.
  void SetSensitiveFlag(bool flag);
  // Any thread: the removal of the file from disk runs on the file looper.
  // The store is not touched.
  void DeleteFile();
  // File looper. Closes the output stream if it holds a file.
  void CloseFile();

  // The callbacks are set before the file is shared with another thread.
  void SetReceivedBytesInfoCallback(ReceivedBytesInfoCallback callback);
  void SetDeleteFileCallback(DeleteFileCallback callback);
  void SetWriteEOFCallback(WriteEOFCallback callback);
  void SetRoomCallback(RoomCallback callback);

  // Any thread.
  bool HasDirectory() const { return !base_path_.empty(); }
  const std::string& session_id() const { return session_id_; }
  // Without extension until the codec is known.
  std::string uri() const;
  int32_t codec_type() const { return codec_type_.load(); }
  uint64_t file_size() const { return file_size_.load(); }
  uint64_t time_length() const { return time_length_.load(); }
  bool is_finished() const { return finished_.load(); }
  bool is_first_frame() const { return first_frame_.load(); }
  bool is_sensitive() const { return sensitive_.load(); }
  bool is_interrupted() const { return interrupted_.load(); }
  bool is_discarded() const { return discarded_.load(); }
  int32_t GetFileHeaderSize() const;

 private:
  struct Buffer {
    std::string bytes;
    int64_t duration_ms = 0;
  };

  static bool OnFileLooper();
  void SetPath(std::string path);
  int64_t BufferDuration(const std::string& data,
                         uint32_t codec_type,
                         int32_t sample_rate,
                         int32_t channel_num,
                         int32_t byte_width,
                         int32_t duration) const;
  // File looper: the complete file found at construction gives way to the
  // new stream.
  void DropCompleteFileInFileLooper();
  // Whether a buffer's bytes hold what it announces; logs the first
  // refusal (the end of the stream logs how many there were).
  bool FrameAgrees(const std::string& data,
                   uint32_t codec_type,
                   int64_t counted_ms,
                   int32_t duration);
  void WriteNextBufferInFileLooper();
  bool WriteBufferInFileLooper(const Buffer& buffer);
  void AddPCMHeaderData(int32_t sample_rate,
                        int32_t channel_num,
                        int32_t byte_width);
  void EOFFileFake();
  bool WriteEOFInfoForPCM(uint32_t data_size);
  void WriteEOFInfo();
  void WriteEOFInFileLooper();
  // true when no record for `path` is left.
  bool RemoveRecord(const std::string& path);
  std::string BuildFilePath(const std::string& prefix,
                            const std::string& voice_type,
                            uint32_t source,
                            const TTSUserConfig& config) const;

  const std::string session_id_;
  // The directory and the content name, without extension; empty without a
  // user directory.
  std::string base_path_;
  mutable std::mutex path_mutex_;
  std::string path_;
  // Shared with the removal task of an unfinished leftover.
  std::shared_ptr<base::zkv::ZKV> store_;
  // File looper only from here to the callbacks, except the atomics.
  std::ofstream stream_;
  bool stream_opened_ = false;
  std::atomic<uint64_t> file_size_{0};
  std::atomic<uint64_t> time_length_{0};
  std::atomic<bool> finished_{false};
  std::deque<Buffer> queue_;
  // Read by the deletion's log line on any thread.
  std::atomic<bool> is_writing_{false};
  // A buffer or the header could not be written: the file has a hole and is
  // never taken as complete.
  bool damaged_ = false;
  std::optional<int32_t> eof_status_;
  std::string eof_message_;
  std::atomic<bool> first_frame_{true};
  uint64_t buffer_count_ = 0;
  std::atomic<bool> sensitive_{false};
  TTSErrorType error_type_ = TTSErrorType::kServerEOF;
  std::atomic<bool> interrupted_{false};
  std::atomic<int32_t> codec_type_{-1};
  // The reading's bounds (fixed at construction) and what it has accepted
  // so far, queued or written (file looper).
  const int64_t bound_ms_;
  const uint64_t bound_bytes_;
  int64_t accepted_ms_ = 0;
  uint64_t accepted_bytes_ = 0;
  std::atomic<bool> discarded_{false};
  uint64_t dropped_after_discard_ = 0;
  uint64_t refused_frames_ = 0;
  int32_t sample_rate_ = 0;
  int32_t channel_num_ = 0;
  int32_t byte_width_ = 0;
  ReceivedBytesInfoCallback received_bytes_info_callback_;
  DeleteFileCallback delete_file_callback_;
  WriteEOFCallback write_eof_callback_;
  RoomCallback room_callback_;
};

}  // namespace kevda
