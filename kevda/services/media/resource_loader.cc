/*
 * Serves a player from a cache file that may still be growing, and holds its reads back after a
 * stall. Open sets up the stream; both Read forms end in ReadLocked, which asks TTSFileManager for
 * the file's size and end and then reads at position_. On the main looper UpdatePlayProgress
 * compares two successive positions and passes its verdict to UpdatePlayStatus, which switches
 * lacking_ and raises the events. ReadLocked looks at lacking_, lack_count_ and
 * last_play_position_, so these atomics link the two paths. Growth reports arrive through
 * OnReceivedBytesInfo once RegisterFileListener has been called.
 */
#include "kevda/services/media/resource_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper_checker.h"
#include "kevda/av/protocol/vosket_tavelin.pb.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda {

namespace resource_loader_internal {
namespace {

// The progress tick and the loader's lack-of-data state live on the main
// looper; the checker names them for a call from elsewhere.
constexpr base::threading::LooperChecker kMainChecker{"ResourceLoader"};

// A player at normal pace moves about speed x 100 ms between two ticks of
// the player manager; less than half of that is a stall.
constexpr float kStallAdvanceMs = 50.0f;
// A stall with less than speed x 200 ms of audio ahead begins a lack.
constexpr float kLowAheadMs = 200.0f;
// Multiplied by the speed before it is compared with clock time: at speed 2.0 a lack is reported
// after 20 000 ms, at 0.5 after 5000 ms.
constexpr float kLackTimeoutMs = 10000.0f;

constexpr int32_t kAacCodec = ::halvenor::vosket::tavelin::FRAME_CODEC_TYPE_AAC;

uint64_t SystemClock() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

// A result without data.
ReadResult NoData(int32_t status) {
  ReadResult result;
  result.status = status;
  return result;
}

}  // namespace
}  // namespace resource_loader_internal

#define RESOURCE_LOADER_LOG(level) KLOG(level) << "[tts resource loader] "

// Opens nothing: uri_ starts as the manager's path so that GetResourceInfo can answer before the
// first Open.
ResourceLoader::ResourceLoader(const std::string& session_id, Clock clock)
    : session_id_(session_id),
      uri_(TTSFileManager::GetInstance()->GetURI(session_id)),
      clock_(clock ? std::move(clock)
                   : Clock(&resource_loader_internal::SystemClock)) {
  RESOURCE_LOADER_LOG(6) << "alloc, this = " << this
                         << ", session_id = " << session_id_;
}

ResourceLoader::~ResourceLoader() {
  RESOURCE_LOADER_LOG(6) << "dealloc, this = " << this
                         << ", session_id = " << session_id_;
  TTSFileManager::GetInstance()->RemoveFileListener(this);
  std::lock_guard<std::mutex> lock(stream_mutex_);
  if (!request_ids_.empty())
    CloseStreamLocked();
}

bool ResourceLoader::Open(uint64_t request_id, const std::string& url) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  uri_ = url;
  CloseStreamLocked();
  // Cleared so that a failed open does not log an error left by some earlier call; the value is
  // copied right after the open, before logging can change it.
  errno = 0;
  stream_ = util::file::CreateIfStream(uri_, std::ios::binary | std::ios::in);
  const int error = errno;
  const bool opened = stream_.is_open();
  if (!opened) {
    RESOURCE_LOADER_LOG(3) << "open file failed, url: " << url << ", error: "
                           << (error != 0 ? std::strerror(error) : "nullptr");
  }
  // A failed open is recorded too, so that its Close finds the id. The ids form a set: opening the
  // same id twice still takes one Close.
  request_ids_.insert(request_id);
  return opened;
}

// The request id plays no part, since all requests share one stream and one position: a seek for
// one moves the next read of any other.
int32_t ResourceLoader::SeekTo(uint64_t /*request_id*/, uint64_t position) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  if (!stream_.is_open())
    return -1;
  position_ = static_cast<int64_t>(position);
  // Wherever the seek lands, the end is reached again by a read.
  eof_read_ = false;
  // A stream with its failbit set refuses to seek, so old error bits go first.
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(position));
  return stream_.fail() ? -1 : 0;
}

void ResourceLoader::UpdatePlayProgress(float speed, int64_t position_ms) {
  CHECK_ON_LOOPER(resource_loader_internal::kMainChecker, "UpdatePlayProgress");
  speed_ = speed;
  // A player never reports a position before its start; one below 0 counts
  // as "not begun".
  const uint64_t position = position_ms > 0 ? uint64_t(position_ms) : 0;
  // A 0 on either side means there is no pair of positions to compare, so neither a stall nor the
  // end of one is judged.
  const uint64_t last = static_cast<uint64_t>(last_play_position_.load());
  if (last != 0 && position != 0) {
    // A player that moved back wraps round to a large advance: never a
    // stall.
    const uint64_t advance = position - last;
    const int64_t time_length = static_cast<int64_t>(
        TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id_));
    // Signed, because the player may be past the written audio: 1000 ms written and a position of
    // 1200 give -200, which counts as too little ahead.
    const int32_t ahead =
        static_cast<int32_t>(time_length - static_cast<int64_t>(position));
    const bool stalled = speed * resource_loader_internal::kStallAdvanceMs >
                         static_cast<float>(advance);
    // At speed 1.0 with 1000 ms written, reports of 800 and 810 advance 10 (below 50) with 190
    // ahead (below 200), so a lack begins; 790 and 800 leave exactly 200 and do not. During a lack
    // the audio ahead no longer matters: it lasts until the player moves on or the file is
    // complete.
    const bool lacking =
        lacking_ ? stalled
                 : stalled && speed * resource_loader_internal::kLowAheadMs >
                                  static_cast<float>(ahead);
    UpdatePlayStatus(lacking);
  }
  // Stored after the status update, so the log line of a lack's start shows the position of the
  // report before this one.
  last_play_position_ = static_cast<int64_t>(position);
}

ReadResult ResourceLoader::Read(uint64_t request_id, uint64_t size) {
  return ReadData(request_id, size);
}

ReadResult ResourceLoader::ReadData(uint64_t /*request_id*/, uint64_t size) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return ReadLocked(buffer_.data(), std::min(size, kBufferSize));
}

ReadResult ResourceLoader::Read(uint64_t /*request_id*/,
                                char* buffer,
                                uint64_t size) {
  // A null buffer passes with a size of 0: nothing is copied, and such a read never gives
  // kSuccess.
  if (buffer == nullptr && size > 0) {
    RESOURCE_LOADER_LOG(3) << "read failed, no buffer, session_id = "
                           << session_id_;
    return resource_loader_internal::NoData(ReadResult::kError);
  }
  std::lock_guard<std::mutex> lock(stream_mutex_);
  return ReadLocked(buffer, size);
}

ReadResult ResourceLoader::ReadLocked(char* buffer, uint64_t size) {
  if (!stream_.is_open()) {
    KLOG(3) << "no fp";
    return resource_loader_internal::NoData(ReadResult::kError);
  }
  TTSFileManager* files = TTSFileManager::GetInstance();
  const uint64_t file_size = files->GetFileSize(session_id_);
  const bool finished = files->FileIsFinished(session_id_);
  // With the player at 900 ms in the first lack, reads wait until 2900 ms are written. Serving a
  // read does not end the lack; lacking_ changes only on a progress report. A finished file skips
  // the hold, as no more audio will come to fill it.
  if (lacking_ && !finished) {
    const int64_t buffered =
        static_cast<int64_t>(files->GetCurrentTimeLength(session_id_)) -
        last_play_position_.load();
    if (buffered < HoldBackThreshold())
      return resource_loader_internal::NoData(ReadResult::kTryAgain);
  }
  const int64_t position = position_.load();
  // Also catches a seek beyond the written bytes. Below this check the position is less than
  // file_size, so the unsigned subtraction for the wanted size cannot wrap.
  if (position >= static_cast<int64_t>(file_size)) {
    if (finished) {
      RESOURCE_LOADER_LOG(6) << "end of stream: position = " << position
                             << " downloaded = " << file_size;
      // Also when the last bytes were read before the stream ended: the
      // end is reached all the same.
      eof_read_ = true;
      return resource_loader_internal::NoData(ReadResult::kEndOfStream);
    }
    return resource_loader_internal::NoData(ReadResult::kTryAgain);
  }

  uint64_t got = 0;
  // A failed SeekTo can leave the failbit set. The seek is made before each read because
  // position_, not the stream's own place, says where to go on.
  stream_.clear();
  stream_.seekg(static_cast<std::streamoff>(position));
  if (stream_.fail()) {
    RESOURCE_LOADER_LOG(3) << "seekg failed, position: " << position;
  } else {
    const uint64_t wanted =
        std::min(size, file_size - static_cast<uint64_t>(position));
    stream_.read(buffer, static_cast<std::streamsize>(wanted));
    got = static_cast<uint64_t>(std::max<std::streamsize>(stream_.gcount(), 0));
    // Reaching the end of what is on disk is no failure: the writer's
    // count may run a flush ahead of it.
    if (stream_.fail() && !stream_.eof()) {
      RESOURCE_LOADER_LOG(3)
          << "read failed, position: " << position
          << ", error bits: " << static_cast<int>(stream_.rdstate());
    }
    stream_.clear();
  }

  // Advances by what was really read, so a short read is continued from there and a failed seek
  // leaves the position unchanged.
  position_ = position + static_cast<int64_t>(got);
  // The size is asked again because the file may have grown during the read. When the last bytes
  // of a finished file are served, IsEndOfStream turns true at once, without a further read that
  // returns kEndOfStream.
  if (position_.load() == static_cast<int64_t>(files->GetFileSize(session_id_)))
    eof_read_ = files->FileIsFinished(session_id_);
  if (got == 0)
    return resource_loader_internal::NoData(ReadResult::kTryAgain);
  ReadResult result;
  result.status = ReadResult::kSuccess;
  result.data = reinterpret_cast<const uint8_t*>(buffer);
  result.size = got;
  return result;
}

void ResourceLoader::Close(uint64_t request_id) {
  std::lock_guard<std::mutex> lock(stream_mutex_);
  if (request_ids_.erase(request_id) == 0) {
    RESOURCE_LOADER_LOG(1) << "not contains request id " << request_id;
    return;
  }
  // A request that goes (an open that failed, an adapter replaced) must not
  // take the file from one that still reads it.
  if (request_ids_.empty())
    CloseStreamLocked();
}

void ResourceLoader::CloseStreamLocked() {
  if (stream_.is_open())
    stream_.close();
}

bool ResourceLoader::FileIsFinished() {
  return TTSFileManager::GetInstance()->FileIsFinished(session_id_);
}

void ResourceLoader::SetProgressCallback(ProgressCallback callback) {
  std::lock_guard<std::mutex> lock(listener_mutex_);
  // The lock is also held while the callback runs, so a callback must not call SetProgressCallback
  // itself.
  data_listener_ = std::move(callback);
}

MediaResourceLoader::ResourceInfo ResourceLoader::GetResourceInfo() {
  ResourceInfo info;
  {
    std::lock_guard<std::mutex> lock(stream_mutex_);
    info.path = uri_;
  }
  TTSFileManager* files = TTSFileManager::GetInstance();
  info.loaded_bytes = files->GetFileSize(session_id_);
  info.finished = files->FileIsFinished(session_id_);
  return info;
}

bool ResourceLoader::IsEndOfStream(uint64_t /*request_id*/) {
  return FileIsFinished() && eof_read_;
}

uint64_t ResourceLoader::GetFileHeaderSize() {
  const int32_t size =
      TTSFileManager::GetInstance()->GetFileHeaderSize(session_id_);
  // A negative size would become a huge number in the cast, so it is given as 0.
  return size > 0 ? static_cast<uint64_t>(size) : 0;
}

void ResourceLoader::OnReceivedBytesInfo(const std::string& session_id,
                                         uint64_t index,
                                         uint64_t file_size,
                                         bool is_eof,
                                         bool /*is_local_file*/) {
  // The manager's reports cover other sessions too. The test for an empty id keeps a loader
  // without a session from matching a report whose id is empty.
  if (session_id_.empty() || session_id != session_id_)
    return;
  std::lock_guard<std::mutex> lock(listener_mutex_);
  if (data_listener_)
    data_listener_(session_id, index, file_size, is_eof);
}

std::string ResourceLoader::ContentType() {
  const int32_t codec =
      TTSFileManager::GetInstance()->GetCodecType(session_id_);
  // Before anything is written the codec is not AAC either, so an early call answers "audio/wav".
  std::string type =
      codec == resource_loader_internal::kAacCodec ? "audio/aac" : "audio/wav";
  KLOG(6) << "resource content type: " << type << " of codec type: " << codec;
  return type;
}

void ResourceLoader::SetErrorHandler(ErrorHandler handler) {
  CHECK_ON_LOOPER(resource_loader_internal::kMainChecker, "SetErrorHandler");
  error_handler_ = std::move(handler);
}

void ResourceLoader::RegisterFileListener() {
  // Not done in the constructor, where weak_from_this still gives an empty reference.
  TTSFileManager::GetInstance()->AddFileListener(weak_from_this());
}

int64_t ResourceLoader::HoldBackThreshold() const {
  // The count is never reset, not even by a seek or a new Open, so the longer waits stay for the
  // loader's lifetime.
  switch (lack_count_.load()) {
    case 1:
      return 2000;
    case 2:
      return 3000;
    default:
      return 5000;
  }
}

void ResourceLoader::UpdatePlayStatus(bool lacking) {
  const bool finished = FileIsFinished();
  const uint64_t now = clock_();
  if (!finished) {
    // Means nothing before the first lack, when lack_start_ms_ is still 0; the condition below
    // therefore tests lacking_ first.
    const uint64_t elapsed = now - lack_start_ms_;
    // At speed 1.0 an elapsed time of 10 000 ms is not yet reported, 10 001 is. This runs before
    // the new verdict is applied, so a report that ends a long lack can raise 302 and then 301.
    if (lacking_ && !lack_timeout_reported_ &&
        static_cast<float>(elapsed) >
            speed_.load() * resource_loader_internal::kLackTimeoutMs) {
      RESOURCE_LOADER_LOG(6) << "lack of data timeout: " << elapsed;
      lack_timeout_reported_ = true;
      InvokeResourceLoaderErrorCodeHandler(kTTSResourceLoaderLackTimeout,
                                           "resource loader lack timeout");
    }
    if (lacking) {
      if (!lacking_) {
        // Set before the event is raised, so the handler already finds the loader lacking.
        lacking_ = true;
        lack_start_ms_ = clock_();
        ++lack_count_;
        RESOURCE_LOADER_LOG(6)
            << "lack of data occurs in " << last_play_position_.load()
            << ", lack_time = " << lack_count_.load();
        InvokeResourceLoaderErrorCodeHandler(kTTSResourceLoaderLackStart,
                                             "resource loader lack start");
      }
      // Leaves the lack and its timeout flag standing; going on would end the lack in the same
      // call that found it.
      return;
    }
  }
  // Reached when the player moves again or the file is finished, even if the player still stands.
  if (lacking_) {
    lacking_ = false;
    RESOURCE_LOADER_LOG(6) << "lack of data stops, lack time = "
                           << (now - lack_start_ms_)
                           << ", is_file_finished = " << finished;
    InvokeResourceLoaderErrorCodeHandler(kTTSResourceLoaderLackStop,
                                         "resource loader lack stop");
  }
  lack_timeout_reported_ = false;
}

void ResourceLoader::InvokeResourceLoaderErrorCodeHandler(
    TTSErrorCode code,
    const std::string& message) {
  // Without a handler the event is dropped, not kept for later; the state changes around the call
  // happen all the same.
  if (!error_handler_)
    return;
  RESOURCE_LOADER_LOG(6) << "fire event: " << code << ", msg = " << message;
  // A copy: the handler may replace itself or drop the loader's owner.
  ErrorHandler handler = error_handler_;
  handler(session_id_, code, message);
}

#undef RESOURCE_LOADER_LOG

}  // namespace kevda
