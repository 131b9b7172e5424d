/*
 * Caches the audio of one reading as a WAV or AAC file while its buffers arrive, and recognises a
 * file that an earlier session completed. WriteFile checks a buffer against its announced duration
 * and the reading's limits, then queues it, and the queue is drained into the stream. EOFFile or a
 * discard sets eof_status_; once the queue is empty, a posted task finishes the header, closes the
 * stream, may write the completion record and reports the end on the main looper. A file found on
 * disk counts as complete only with a positive duration recorded for it, so the record is removed
 * before the first write and set last. Writing after construction happens on the file looper,
 * while path_ has its own mutex.
 */
#include "kevda/services/media/tts_file.h"

#include <limits>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/log/outside_text.h"
#include "base/threading/looper.h"
#include "base/zkv/zkv.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "util/crypto/crypto.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

namespace tts_file_proto = ::halvenor::vosket::tavelin;

using base::threading::LooperThread;

constexpr int32_t kTTSFilePcm = tts_file_proto::FRAME_CODEC_TYPE_PCM;
constexpr int32_t kTTSFileAac = tts_file_proto::FRAME_CODEC_TYPE_AAC;
constexpr char kTTSFileWavExtension[] = ".wav";
constexpr char kTTSFileAacExtension[] = ".aac";

// The completion record's key: the same lower-case MD5 text that names the
// files, so that one form finds both.
std::string TTSFileRecordKey(const std::string& path) {
  // The path includes the extension, so the .wav and the .aac of one reading have separate
  // records.
  return util::crypto::Md5(path);
}

// Emits the lowest byte first, whatever the byte order of the machine. With value 44100 (0xAC44)
// and bytes 2 it writes 0x44, then 0xAC. The local buffer holds four bytes, so bytes must not
// exceed 4.
void TTSFilePutLittleEndian(std::ofstream& out, uint32_t value, int bytes) {
  char data[4];
  for (int i = 0; i < bytes; ++i)
    data[i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
  out.write(data, bytes);
}

// Removes an unfinished file left under a content name, and its record if
// one is left too.
void RemoveTTSLeftover(const std::string& path,
                       const std::shared_ptr<base::zkv::ZKV>& store) {
  // A file that is already gone counts as result 0, and its record is still removed. This is a
  // free function so that the posted task needs only the path and the store, not the TTSFile that
  // found the leftover.
  const int32_t result =
      util::file::IsFileExist(path) ? util::file::RemoveFile(path) : 0;
  if (store)
    store->Remove(TTSFileRecordKey(path));
  KLOG(6) << "[tts file] remove unfinished file, result = " << result
          << ", uri = " << path;
}

}  // namespace

// Decides whether the reading is already cached. With no user directory, store_, base_path_ and
// path_ stay unset. Otherwise path_ begins as the name without extension and gets one here only if
// a complete file is found; if not, the first accepted buffer settles it. bound_bytes_ is computed
// from bound_ms_, so bound_ms_ must be declared before it in the class.
TTSFile::TTSFile(const std::string& session_id,
                 const std::string& voice_type,
                 uint32_t source,
                 const TTSUserConfig& config)
    : session_id_(session_id),
      bound_ms_(ReadingBoundMs(config.text)),
      bound_bytes_(static_cast<uint64_t>(bound_ms_) * kMaxAudioBytesPerMs) {
  // One prefix for the store and the name: a user switch in between must
  // not split them over two directories.
  const std::string prefix = GetURIPrefix();
  std::string extension;
  int32_t length_result = 0;
  if (!prefix.empty()) {
    store_ = base::zkv::ZKV::Concurrent(
        util::file::MakeFilePath(prefix, kStoreName),
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
    if (!store_) {
      KLOG(1) << "[tts file] this = " << this << ", open " << kStoreName
              << " failed, uri = " << prefix;
    }
    base_path_ = BuildFilePath(prefix, voice_type, source, config);
    path_ = base_path_;
    int32_t codec = -1;
    // The codec of the stream is not known yet, so both names are tried, WAV first; the AAC name
    // is looked at only when there is no WAV.
    if (util::file::IsFileExist(base_path_ + kTTSFileWavExtension)) {
      extension = kTTSFileWavExtension;
      codec = kTTSFilePcm;
    } else if (util::file::IsFileExist(base_path_ + kTTSFileAacExtension)) {
      extension = kTTSFileAacExtension;
      codec = kTTSFileAac;
    }
    if (!extension.empty()) {
      codec_type_ = codec;
      const std::string candidate = base_path_ + extension;
      uint64_t length = 0;
      length_result = util::file::GetFileLength(candidate, length) ? 1 : 0;
      const int64_t stored =
          store_ ? store_->GetInt64(TTSFileRecordKey(candidate), 0) : 0;
      // Both conditions are needed: bytes on disk alone may be a stream that broke off, and a
      // record alone says nothing about the file. The record's value is the playing time in
      // milliseconds, so a missing record reads as 0 and the file is treated as unfinished.
      if (length > 0 && stored > 0) {
        path_ = candidate;
        finished_ = true;
        file_size_ = length;
        time_length_ = static_cast<uint64_t>(stored);
      } else {
        file_size_ = 0;
        // Removing is a disk write: it belongs to the file looper, and it
        // runs there before any buffer of this session, which is posted
        // after this construction.
        if (OnFileLooper()) {
          RemoveTTSLeftover(candidate, store_);
        } else if (auto looper = LooperThread::FileLooper()) {
          // The task captures copies of the path and the store pointer rather than this, so it
          // still works if the session is destroyed before it runs.
          looper->PostTask(FROM_HERE, [candidate, store = store_] {
            RemoveTTSLeftover(candidate, store);
          });
        } else {
          KLOG(1) << "[tts file] this = " << this
                  << ", no file looper, unfinished file kept, uri = "
                  << candidate;
        }
      }
    }
  }
  KLOG(6) << "[tts file] this = " << this << ", "
          << "alloc, session_id = " << session_id_
          << ", finished = " << finished_.load()
          << ", file_size = " << file_size_.load()
          << ", length_result = " << length_result << ", uri = " << uri()
          << ", file_extension = " << extension;
}

TTSFile::~TTSFile() {
  KLOG(6) << "[tts file] this = " << this << ", "
          << "dealloc, session_id = " << session_id_ << ", uri = " << uri()
          << ", file_size = " << file_size_.load()
          << ", finished = " << finished_.load()
          << ", time_duration = " << time_length_.load();
}

// Gives the longest playing time a text may plausibly need: a fixed allowance plus a maximum per
// character, capped at kMaxReadingMs. An empty text gives no basis for an estimate and gets the
// cap.
int64_t TTSFile::ReadingBoundMs(const std::string& text) {
  if (text.empty())
    return kMaxReadingMs;
  int64_t characters = 0;
  for (const char byte : text) {
    // Continuation bytes of UTF-8 do not start a character.
    if ((static_cast<unsigned char>(byte) & 0xC0u) != 0x80u)
      ++characters;
  }
  // Comparing with the quotient before multiplying keeps the product below from overflowing on a
  // very long text, and keeps the returned sum under the cap.
  if (characters >= (kMaxReadingMs - kSpeechAllowanceMs) / kMaxSpeechMsPerChar)
    return kMaxReadingMs;
  return kSpeechAllowanceMs + characters * kMaxSpeechMsPerChar;
}

// Returns an empty string when no user directory is known, which the constructor takes as having
// nowhere to cache. Both levels are created in order, since audio lies inside tts.
std::string TTSFile::GetURIPrefix() {
  const std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir || user_dir->empty()) {
    KLOG(1) << "[tts file] get current user dir path failed";
    return std::string();
  }
  const std::string tts = util::file::MakeChildDirPath(*user_dir, "tts");
  util::file::EnsureDirExist(tts);
  const std::string audio = util::file::MakeChildDirPath(tts, "audio");
  util::file::EnsureDirExist(audio);
  return audio;
}

// These extensions must stay the ones the constructor probes for, or a finished file would not be
// found again. An unknown codec gives an empty string, so its file keeps the bare base name.
std::string TTSFile::FileExtension(int32_t codec_type) const {
  if (codec_type == kTTSFilePcm)
    return kTTSFileWavExtension;
  if (codec_type == kTTSFileAac)
    return kTTSFileAacExtension;
  KLOG(1) << "[tts file] this = " << this << ", "
          << "get file extension failed! codec_type = " << codec_type
          << ", session_id = " << session_id_ << ", uri = " << uri();
  return std::string();
}

bool TTSFile::OnFileLooper() {
  return LooperThread::IsCurrentLooper(LooperThread::FileLooper());
}

// Returns a copy made under the lock, because the first buffer changes path_ on the file looper
// while other threads may ask for it, as DeleteFile does when called elsewhere.
std::string TTSFile::uri() const {
  std::lock_guard lock(path_mutex_);
  return path_;
}

void TTSFile::SetPath(std::string path) {
  std::lock_guard lock(path_mutex_);
  path_ = std::move(path);
}

// Tells how many bytes precede the audio in the file. Only the WAV form has a header; AAC and a
// codec not known yet give 0.
int32_t TTSFile::GetFileHeaderSize() const {
  return codec_type_.load() == kTTSFilePcm ? kWavHeaderSize : 0;
}

// The name is a digest of everything that distinguishes one reading from another, so the same
// request finds the same file in a later session. Changing the fields or their order changes the
// names, and files cached before would no longer be found.
std::string TTSFile::BuildFilePath(const std::string& prefix,
                                   const std::string& voice_type,
                                   uint32_t source,
                                   const TTSUserConfig& config) const {
  std::string content;
  content.append(config.conversation_id)
      .append(config.agent_id)
      .append(config.msg_id)
      .append(voice_type)
      .append(std::to_string(source))
      .append(std::to_string(config.index32))
      .append(config.trace_id)
      .append(config.text);
  return util::file::MakeFilePath(prefix, util::crypto::Md5(content));
}

// The callbacks are stored without a lock, so they have to be set before tasks that use them can
// run. This one is called on the file looper from inside a buffer write and again at the end.
void TTSFile::SetReceivedBytesInfoCallback(ReceivedBytesInfoCallback callback) {
  received_bytes_info_callback_ = std::move(callback);
}

void TTSFile::SetDeleteFileCallback(DeleteFileCallback callback) {
  delete_file_callback_ = std::move(callback);
}

void TTSFile::SetWriteEOFCallback(WriteEOFCallback callback) {
  write_eof_callback_ = std::move(callback);
}

// Asked on the file looper before a buffer is accepted, with the buffer's size in bytes. Returning
// false discards the whole reading, not just that buffer; with no callback set, there is no such
// check.
void TTSFile::SetRoomCallback(RoomCallback callback) {
  room_callback_ = std::move(callback);
}

// Sets only a flag. Later buffers are dropped, the draining loop stops before its next buffer, and
// an end not yet posted is not reported.
void TTSFile::MarkInterruptFlag() {
  KLOG(6) << "[tts file] mark interrupt flag.";
  interrupted_ = true;
}

void TTSFile::SetSensitiveFlag(bool flag) {
  KLOG(6) << "[tts file] this = " << this << ", "
          << "set sensitive flag, flag = " << flag;
  sensitive_ = flag;
}

// Works out a buffer's playing time in milliseconds. PCM is counted from its bytes, so the
// announced duration is not relied on: 3200 bytes at 16000 Hz, one channel and two bytes per
// sample are 3200 * 1000 / 32000 = 100 ms. Other codecs cannot be counted from their length, so
// the announced duration is used, with negative values taken as 0.
int64_t TTSFile::BufferDuration(const std::string& data,
                                uint32_t codec_type,
                                int32_t sample_rate,
                                int32_t channel_num,
                                int32_t byte_width,
                                int32_t duration) const {
  if (static_cast<int32_t>(codec_type) != kTTSFilePcm)
    return duration > 0 ? duration : 0;
  if (sample_rate <= 0 || channel_num <= 0 || byte_width <= 0) {
    KLOG(1) << "[tts file] this = " << this
            << ", pcm buffer without format, counted as 0 ms, rate = "
            << sample_rate << ", channel_num = " << channel_num
            << ", byte_width = " << byte_width
            << ", session_id = " << session_id_;
    return 0;
  }
  // Each factor is below 2^31, so two fit; a third that would overflow
  // makes a rate no buffer length reaches a millisecond of.
  uint64_t bytes_per_second =
      static_cast<uint64_t>(sample_rate) * static_cast<uint64_t>(channel_num);
  if (bytes_per_second >
      std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(byte_width))
    return 0;
  bytes_per_second *= static_cast<uint64_t>(byte_width);
  return static_cast<int64_t>(static_cast<uint64_t>(data.size()) * 1000u /
                              bytes_per_second);
}

// Takes in one buffer, on the file looper only. The order of the checks matters: a buffer that
// disagrees with its own duration is refused alone, while one that breaks a limit ends the
// reading. The accepted totals grow only after every check has passed, so refused audio does not
// use up the bound.
void TTSFile::WriteFile(const std::string& data,
                        uint32_t codec_type,
                        int32_t sample_rate,
                        int32_t channel_num,
                        int32_t byte_width,
                        int32_t duration) {
  if (!OnFileLooper()) {
    KLOG(1) << "[tts file] this = " << this
            << ", write file must run on the file looper! session_id = "
            << session_id_ << ", length = " << data.size();
    return;
  }
  if (!HasDirectory()) {
    KLOG(1) << "[tts file] this = " << this
            << ", write file failed! no cache directory, session_id = "
            << session_id_;
    return;
  }
  if (interrupted_) {
    KLOG(4) << "[tts file] this = " << this
            << ", write file dropped, interrupted, session_id = " << session_id_
            << ", length = " << data.size();
    return;
  }
  if (discarded_) {
    // A service that would not stop sends on until the session is closed:
    // one line for the first buffer dropped, not one for each.
    if (dropped_after_discard_++ == 0) {
      KLOG(4) << "[tts file] this = " << this
              << ", write file dropped, reading discarded, session_id = "
              << session_id_ << ", length = " << data.size();
    }
    return;
  }
  const int64_t duration_ms = BufferDuration(data, codec_type, sample_rate,
                                             channel_num, byte_width, duration);
  if (!FrameAgrees(data, codec_type, duration_ms, duration)) {
    // The audio around it is kept, but with a hole: never complete.
    damaged_ = true;
    return;
  }
  // Both sums include the new buffer, and reaching a bound exactly is still allowed. The byte
  // bound also catches compressed data whose announced durations are too small to reach the time
  // bound.
  if (accepted_ms_ + duration_ms > bound_ms_ ||
      accepted_bytes_ + data.size() > bound_bytes_) {
    DiscardInFileLooper("audio past the reading's bound of " +
                        std::to_string(bound_ms_) + " ms or " +
                        std::to_string(bound_bytes_) + " bytes, held " +
                        std::to_string(accepted_ms_) + " ms and " +
                        std::to_string(accepted_bytes_) + " bytes");
    return;
  }
  if (room_callback_ && !room_callback_(*this, data.size())) {
    DiscardInFileLooper("no room in the read-aloud cache for " +
                        std::to_string(data.size()) + " bytes more");
    return;
  }
  accepted_ms_ += duration_ms;
  accepted_bytes_ += data.size();
  // The first accepted buffer fixes the codec, the header's format and the file name. Formats sent
  // with later buffers serve only to check and count those buffers.
  if (first_frame_) {
    // This has to come before SetPath, because it removes the file that path_ still names. If a
    // .wav was found and the new stream is AAC, the .wav goes first and path_ then changes to the
    // .aac name.
    if (finished_)
      DropCompleteFileInFileLooper();
    codec_type_ = static_cast<int32_t>(codec_type);
    sample_rate_ = sample_rate;
    channel_num_ = channel_num;
    byte_width_ = byte_width;
    // The extension goes onto the name without one: a file that was found
    // complete is written anew under the same name, never a second one.
    SetPath(base_path_ + FileExtension(static_cast<int32_t>(codec_type)));
    KLOG(6) << "[tts file] this = " << this << ", "
            << "write file first frame, session_id = " << session_id_
            << ", type = " << codec_type << ", rate = " << sample_rate
            << ", channel_num = " << channel_num
            << ", byte_width = " << byte_width << ", duration = " << duration
            << ", uri = " << uri();
  }
  first_frame_ = false;
  queue_.push_back(Buffer{data, duration_ms});
  WriteNextBufferInFileLooper();
}

// Compares a buffer's content with the duration announced for it. PCM has a counted time to
// compare; for other codecs only the size can be limited, at so many bytes per announced
// millisecond plus a fixed slack.
bool TTSFile::FrameAgrees(const std::string& data,
                          uint32_t codec_type,
                          int64_t counted_ms,
                          int32_t duration) {
  if (static_cast<int32_t>(codec_type) == kTTSFilePcm) {
    // Without an announced duration there is nothing to compare, and the counted time is used as
    // it is.
    if (duration <= 0)
      return true;
    // The tolerance grows with the buffer: for 200 ms announced it is kPcmDurationSlackMs + 20 ms
    // in either direction, so rounding in short buffers does not get them refused.
    const int64_t slack = kPcmDurationSlackMs + duration / 10;
    if (counted_ms <= duration + slack && counted_ms >= duration - slack)
      return true;
  } else {
    // A missing or negative duration becomes 0, which leaves the fixed slack as the whole
    // allowance. The clamp also keeps a negative number from turning into a huge unsigned one.
    const uint64_t announced =
        duration > 0 ? static_cast<uint64_t>(duration) : 0u;
    if (data.size() <=
        announced * kMaxCompressedBytesPerMs + kCompressedFrameSlackBytes)
      return true;
  }
  // A service may send nothing else: one line, and the count at the end.
  if (refused_frames_++ > 0)
    return false;
  KLOG(4) << "[tts file] this = " << this
          << ", frame refused, its audio disagrees with its duration, "
             "codec_type = "
          << codec_type << ", length = " << data.size()
          << ", duration = " << duration << ", counted_ms = " << counted_ms
          << ", session_id = " << session_id_;
  return false;
}

// Ends the reading early and takes its partial file away. It does nothing the second time or after
// an interrupt. The end it sets goes through the same path as a normal one, so the caller hears of
// it through the usual callback.
void TTSFile::DiscardInFileLooper(const std::string& why) {
  if (!OnFileLooper()) {
    KLOG(1) << "[tts file] this = " << this
            << ", discard must run on the file looper! session_id = "
            << session_id_;
    return;
  }
  if (discarded_ || interrupted_)
    return;
  discarded_ = true;
  const std::string path = uri();
  KLOG(3) << "[tts file] this = " << this << ", reading discarded, " << why
          << ", session_id = " << session_id_ << ", uri = " << path;
  // The queue is emptied first so that no waiting buffer is written after this, and the stream is
  // closed before its file is removed.
  queue_.clear();
  CloseFile();
  // Only a file this reading wrote goes: one found complete on disk is
  // still the cache of an earlier reading until a buffer replaces it.
  if (stream_opened_) {
    const int32_t result =
        util::file::IsFileExist(path) ? util::file::RemoveFile(path) : 0;
    RemoveRecord(path);
    KLOG(6) << "[tts file] this = " << this
            << ", discarded file removed, result = " << result
            << ", uri = " << path;
    file_size_ = 0;
    time_length_ = 0;
  }
  // Keeps the end task from marking the reading complete, independently of the status. With
  // eof_status_ set and the queue empty, the call below posts that task.
  damaged_ = true;
  eof_status_ = kDiscardedStatus;
  eof_message_ = kDiscardedMessage;
  error_type_ = TTSErrorType::kHandlerEOF;
  WriteNextBufferInFileLooper();
}

// Clears the finished state together with the file and its record, so that the sizes reported for
// the new stream start from 0 instead of adding to the old ones.
void TTSFile::DropCompleteFileInFileLooper() {
  const std::string old_path = uri();
  const int32_t result =
      util::file::IsFileExist(old_path) ? util::file::RemoveFile(old_path) : 0;
  const bool record_removed = RemoveRecord(old_path);
  finished_ = false;
  file_size_ = 0;
  time_length_ = 0;
  KLOG(6) << "[tts file] this = " << this
          << ", new stream replaces complete file, session_id = " << session_id_
          << ", result = " << result << ", record_removed = " << record_removed
          << ", uri = " << old_path;
}

// Without a store there can be no record, which counts as success. The result matters to
// WriteBufferInFileLooper, which does not open a file whose old record could not be removed.
bool TTSFile::RemoveRecord(const std::string& path) {
  if (!store_)
    return true;
  if (store_->Remove(TTSFileRecordKey(path)))
    return true;
  KLOG(1) << "[tts file] this = " << this
          << ", remove completion record failed, uri = " << path;
  return false;
}

// Writes the queued buffers in order and posts the end only when none is left, so an end never
// overtakes audio. The interrupt flag is read again before each buffer, which lets a long queue
// stop midway.
void TTSFile::WriteNextBufferInFileLooper() {
  while (true) {
    if (!OnFileLooper()) {
      KLOG(1) << "[tts file] should never call write next buffer interface "
                 "operation not in file looper!";
      return;
    }
    if (interrupted_)
      return;
    if (!queue_.empty()) {
      // WriteBufferInFileLooper calls the received-bytes callback, which may come back into this
      // object. A nested call then finds is_writing_ set and returns, and the outer loop picks up
      // whatever was queued or ended meanwhile.
      if (is_writing_)
        return;
      Buffer buffer = std::move(queue_.front());
      queue_.pop_front();
      is_writing_ = true;
      WriteBufferInFileLooper(buffer);
      is_writing_ = false;
      continue;
    }
    if (!is_writing_ && eof_status_)
      WriteEOFInfo();
    return;
  }
}

// Appends one buffer, creating the file on the first. Every failure before the end sets damaged_,
// since a file with a gap must not be recorded as complete even if later buffers succeed.
bool TTSFile::WriteBufferInFileLooper(const Buffer& buffer) {
  if (!OnFileLooper()) {
    KLOG(1)
        << "[tts file] should never call file operation not in file-thread!";
    return false;
  }
  if (!stream_opened_) {
    const std::string path = uri();
    // Until its successful end the name holds a partial stream: no record
    // may call it complete meanwhile, whatever an earlier file left.
    if (!RemoveRecord(path)) {
      damaged_ = true;
      return false;
    }
    if (stream_.is_open())
      stream_.close();
    stream_ = util::file::CreateOfStream(path, std::ios::binary);
    KLOG(6) << "[tts file] write buff, this = " << this << ", uri = " << path
            << ", codec_type = " << codec_type_.load();
    if (!stream_.is_open()) {
      KLOG(1) << "[tts file] create of stream failed, not open!";
      // The next buffer tries again, but this one is missing from the file.
      damaged_ = true;
      return false;
    }
    // The header has to precede the first audio bytes. Its size fields get provisional values now,
    // so the file can be opened while it is still growing.
    if (codec_type_.load() == kTTSFilePcm) {
      AddPCMHeaderData(sample_rate_, channel_num_, byte_width_);
      EOFFileFake();
    }
    stream_opened_ = true;
  } else if (!stream_.is_open()) {
    KLOG(1) << "[tts file] write next buffer failed! file output stream not "
               "open!";
    // After the end the file is what the end made it; a buffer lost before
    // the end leaves a hole.
    if (!eof_status_)
      damaged_ = true;
    return false;
  }
  stream_.write(buffer.bytes.data(),
                static_cast<std::streamsize>(buffer.bytes.size()));
  // Flushing hands the bytes to the system before the callback announces the new size, so a reader
  // that goes by that size finds them in the file. It also brings a write error to light here. The
  // failed state is not cleared, so later buffers on this stream fail as well.
  stream_.flush();
  if (stream_.fail()) {
    KLOG(1) << "[tts file] write file failed!";
    damaged_ = true;
    return false;
  }
  file_size_ += buffer.bytes.size();
  time_length_ += static_cast<uint64_t>(buffer.duration_ms);
  if (received_bytes_info_callback_) {
    received_bytes_info_callback_(session_id_, file_size_.load(), buffer_count_,
                                  false);
  }
  ++buffer_count_;
  return true;
}

// Writes the 44 bytes of a plain PCM WAV header, with both size fields left 0 for
// WriteEOFInfoForPCM to fill in. kWavHeaderSize must equal that length.
void TTSFile::AddPCMHeaderData(int32_t sample_rate,
                               int32_t channel_num,
                               int32_t byte_width) {
  stream_.write("RIFF", 4);
  // 32-bit arithmetic on the bit patterns: a nonsense format gives nonsense
  // fields, never undefined behaviour.
  const uint32_t channels = static_cast<uint32_t>(channel_num);
  const uint32_t width = static_cast<uint32_t>(byte_width);
  // For 16000 Hz, one channel and a width of 2 this gives 16 bits per sample, a block of 2 bytes
  // and 32000 bytes per second.
  const uint32_t bits_per_sample = width * 8u;
  const uint32_t block_align = channels * (bits_per_sample / 8u);
  const uint32_t byte_rate = static_cast<uint32_t>(sample_rate) * block_align;
  TTSFilePutLittleEndian(stream_, 0, 4);
  stream_.write("WAVE", 4);
  stream_.write("fmt ", 4);
  TTSFilePutLittleEndian(stream_, 16, 4);
  TTSFilePutLittleEndian(stream_, 1, 2);
  TTSFilePutLittleEndian(stream_, channels, 2);
  TTSFilePutLittleEndian(stream_, static_cast<uint32_t>(sample_rate), 4);
  TTSFilePutLittleEndian(stream_, byte_rate, 4);
  TTSFilePutLittleEndian(stream_, block_align, 2);
  TTSFilePutLittleEndian(stream_, bits_per_sample, 2);
  stream_.write("data", 4);
  TTSFilePutLittleEndian(stream_, 0, 4);
  // A failed write stays failed: one look after the whole header.
  if (stream_.fail()) {
    KLOG(1) << "[tts file] this = " << this << ", "
            << "write RIFF header failed!";
    damaged_ = true;
    // Closing makes the audio write that follows in the caller fail too, so no samples end up in a
    // file without a header.
    stream_.close();
    return;
  }
  file_size_ += kWavHeaderSize;
  KLOG(6) << "[tts file] this = " << this << ", "
          << "write RIFF header success!";
}

void TTSFile::EOFFileFake() {
  KLOG(6) << "[tts file] eof file fake.";
  if (codec_type_.load() == kTTSFilePcm)
    WriteEOFInfoForPCM(kStreamingDataSize);
}

// Fills the two size fields in place. Offset 4 holds the length of everything after the first 8
// bytes, which is the audio plus the remaining 36 header bytes; offset 40 holds the audio length.
// The second field ends at byte 44, so after the provisional call the position is already where
// the audio begins.
bool TTSFile::WriteEOFInfoForPCM(uint32_t data_size) {
  if (!stream_.is_open())
    return false;
  stream_.seekp(4);
  TTSFilePutLittleEndian(stream_, data_size + 36u, 4);
  stream_.seekp(40);
  TTSFilePutLittleEndian(stream_, data_size, 4);
  if (stream_.fail()) {
    KLOG(1) << "[tts file] write eof info failed!";
    return false;
  }
  return true;
}

// Records how the stream ended and lets the draining loop act on it; the file is not touched here.
// If no buffer ever came, a file found complete at construction stays complete.
void TTSFile::EOFFile(int32_t status,
                      const std::string& message,
                      TTSErrorType error_type) {
  if (!OnFileLooper()) {
    KLOG(1) << "[tts file] this = " << this
            << ", eof file must run on the file looper! session_id = "
            << session_id_ << ", status = " << status;
    return;
  }
  KLOG(6) << "[tts file] this = " << this << ", "
          << "eof status = " << status
          << ", error_msg = " << base::log::OutsideTextForLog(message);
  if (discarded_) {
    // Its end was reported when it was discarded; what the service says
    // afterwards changes nothing.
    KLOG(6) << "[tts file] this = " << this
            << ", eof after discard dropped, session_id = " << session_id_;
    return;
  }
  eof_status_ = status;
  eof_message_ = message;
  error_type_ = error_type;
  WriteNextBufferInFileLooper();
}

void TTSFile::WriteEOFInfo() {
  if (!eof_status_) {
    KLOG(1) << "[tts file] this = " << this << ", "
            << "call write eof info failed! eof_status null! check logic!";
    return;
  }
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    KLOG(1) << "[tts file] this = " << this
            << ", no file looper, eof not written, session_id = "
            << session_id_;
    return;
  }
  // The weak pointer lets the session be destroyed while the task waits, in which case no end is
  // written or reported. The object must be owned by a shared_ptr, or the lock finds nothing.
  looper->PostTask(FROM_HERE, [weak = weak_from_this()] {
    if (auto self = weak.lock())
      self->WriteEOFInFileLooper();
  });
}

void TTSFile::WriteEOFInFileLooper() {
  const std::string path = uri();
  KLOG(6) << "[tts file] write eof, uri = " << path;
  if (refused_frames_ > 0) {
    KLOG(4) << "[tts file] this = " << this
            << ", frames refused = " << refused_frames_
            << ", session_id = " << session_id_;
  }
  const int32_t codec = codec_type_.load();
  if (codec == kTTSFilePcm) {
    // file_size_ counts the header too, so it is taken off: a file of 3244 bytes gets 3200 as its
    // audio length and 3236 in the field at offset 4. The check against the header size stops the
    // unsigned subtraction from wrapping when no header was written. This must happen before
    // CloseFile, as the fields are written through the open stream.
    const uint64_t size = file_size_.load();
    WriteEOFInfoForPCM(static_cast<uint32_t>(
        size >= static_cast<uint64_t>(kWavHeaderSize) ? size - kWavHeaderSize
                                                      : 0));
  } else if (codec == kTTSFileAac) {
    KLOG(6) << "[tts file] aac file do not need to write eof info";
  }
  CloseFile();
  const int32_t status = eof_status_.value_or(0);
  // Completion needs a successful status and a stream that this session opened. Without the second
  // condition, an end with no audio would record a file that was never written.
  if (status == 0 && stream_opened_) {
    if (damaged_) {
      KLOG(1) << "[tts file] this = " << this
              << ", audio lost on the way, file not complete, session_id = "
              << session_id_ << ", uri = " << path;
    } else if (codec != kTTSFilePcm && codec != kTTSFileAac) {
      // No later session looks for a name without extension, and the
      // clean-up passes it by: kept as cache it would stay on disk for
      // ever. Left unfinished, it goes when the session ends.
      KLOG(4) << "[tts file] this = " << this
              << ", codec not cached, file not complete, codec_type = " << codec
              << ", uri = " << path;
    } else {
      // The record is written after the stream is closed, so it never vouches for a file still
      // being written. If it cannot be stored, finished_ still holds for this session, but a later
      // one finds no duration and removes the file as a leftover.
      if (store_ &&
          !store_->SetInt64(TTSFileRecordKey(path),
                            static_cast<int64_t>(time_length_.load()))) {
        KLOG(1) << "[tts file] this = " << this
                << ", write completion record failed, uri = " << path;
      }
      finished_ = true;
    }
  }
  // The last argument marks this as the final report. It is sent for failed and discarded readings
  // as well, so a listener is not left waiting for more bytes.
  if (received_bytes_info_callback_) {
    received_bytes_info_callback_(session_id_, file_size_.load(), buffer_count_,
                                  true);
  }
  auto main = LooperThread::MainLooper();
  if (!main) {
    KLOG(1) << "[tts file] this = " << this
            << ", no main looper, eof not reported, session_id = "
            << session_id_;
    return;
  }
  // The status, message and error type are copied into the task, because the members belong to the
  // file looper and the callback runs on the main one.
  main->PostTask(FROM_HERE, [weak = weak_from_this(), error_type = error_type_,
                             status, message = eof_message_] {
    auto self = weak.lock();
    if (self && self->write_eof_callback_)
      self->write_eof_callback_(self->session_id_, error_type, status, message);
  });
}

void TTSFile::CloseFile() {
  if (!OnFileLooper()) {
    KLOG(1) << "[tts file] this = " << this
            << ", close file must run on the file looper! session_id = "
            << session_id_;
    return;
  }
  if (stream_.is_open())
    stream_.close();
}

// May be called from any looper. The task holds copies of the path, the session id and the
// callback, so it finishes even if this object is gone by then. Only the file is removed: a record
// left behind counts for nothing without its file, and the next stream under that name removes it
// before writing.
void TTSFile::DeleteFile() {
  KLOG(6) << "[tts file] call delete file, this = " << this
          << ", session_id = " << session_id_ << ", uri = " << uri()
          << ", is_writing_ = " << is_writing_.load()
          << ", file_size = " << file_size_.load()
          << ", is_file_finished = " << finished_.load();
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    KLOG(1) << "[tts file] this = " << this
            << ", no file looper, file not deleted, session_id = "
            << session_id_;
    return;
  }
  auto remove = [path = uri(), session_id = session_id_,
                 callback = delete_file_callback_] {
    // An empty path or a file that does not exist reports result 0, the same value the callback
    // would get if there had been nothing to do.
    const int32_t result = !path.empty() && util::file::IsFileExist(path)
                               ? util::file::RemoveFile(path)
                               : 0;
    KLOG(6) << "[tts file] delete file result, session_id = " << session_id
            << ", result = " << result << ", uri = " << path;
    if (callback)
      callback(session_id, result);
  };
  // On the file looper already (the manager's deletion runs there): at
  // once, so that a new session's buffers queued meanwhile under the same
  // name come after the removal, not before it.
  if (OnFileLooper()) {
    remove();
    return;
  }
  looper->PostTask(FROM_HERE, std::move(remove));
}

}  // namespace kevda
