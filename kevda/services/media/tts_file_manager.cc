/*
 * Keeps one TTSFile per session in a map and routes calls to it by session id, while listeners
 * hear of its progress through callbacks that InitFileContext ties to the file. A buffer enters
 * through WriteFile; the file asks MakeRoomInFileLooper whether it fits the cache, then reports
 * back through OnReceivedBytesInfo, and its end comes back through OnWriteEOF. Map and listener
 * list are read through copies taken under mutex_, so work on a file or a listener goes on after
 * the lock is released. The idle byte count has no lock and relies on being touched only on the
 * file looper. InitFileContext must come first, since the other session calls find nothing without
 * it, and DeleteFile ends the session in two steps: a mark at once, the removal later on the file
 * looper.
 */
#include "kevda/services/media/tts_file_manager.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/log/outside_text.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/util/scope_singleton_cell.h"
#include "util/file/file_util.h"

namespace kevda {

namespace {

using base::threading::LooperThread;

// GetInstance fills this cell and Release gets it back as an untyped pointer, so the cast in
// Release must keep matching this type.
base::ScopeSingletonContext g_tts_file_manager_cell;

bool TTSFileManagerOnFileLooper() {
  return LooperThread::IsCurrentLooper(LooperThread::FileLooper());
}

// Gives the part after the last slash, or the whole string when there is none: "a/b/c.wav" becomes
// "c.wav". Live files and directory entries are compared by this name, so a different spelling of
// the same directory does not matter.
std::string TTSFileManagerNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The comparison is exact and lower case. A file with another extension still counts towards the
// cache size but is never chosen for removal.
bool TTSFileManagerIsAudio(const std::string& path) {
  const std::string ext = util::file::GetFileExtName(path);
  return ext == "wav" || ext == "aac";
}

}  // namespace

// The macro uses `this`, so it works only inside non-static member functions and the lambdas there
// that capture `this`.
#define TTS_FILE_MANAGER_LOG(level) \
  KLOG(level) << "[tts file manager] this = " << this << " "

// The lambda is written here because the constructor is private and a member function may reach
// it; the leading plus turns it into a plain function pointer.
TTSFileManager* TTSFileManager::GetInstance() {
  return ScopeSingletonOf<TTSFileManager>(
      g_tts_file_manager_cell, &TTSFileManager::Release,
      +[]() { return new TTSFileManager(); });
}

void TTSFileManager::Release(void* cell) {
  delete TakeScopeSingleton<TTSFileManager>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

TTSFileManager::TTSFileManager() {
  TTS_FILE_MANAGER_LOG(6) << "alloc";
}

TTSFileManager::~TTSFileManager() {
  TTS_FILE_MANAGER_LOG(6) << "dealloc";
}

// Returns a shared reference, not a bare pointer: a caller on another thread can go on using the
// file after DeleteFileInFileLooper has erased the entry.
std::shared_ptr<TTSFile> TTSFileManager::Find(
    const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = files_.find(session_id);
  return it == files_.end() ? nullptr : it->second;
}

// Copies weak references, so the copy keeps no listener alive. Each caller must lock an entry
// before use and skip those that have expired.
std::vector<std::weak_ptr<ITTSFileManagerListener>> TTSFileManager::Listeners()
    const {
  std::lock_guard lock(mutex_);
  return listeners_;
}

bool TTSFileManager::InitFileContext(const std::string& session_id,
                                     const std::string& voice_type,
                                     uint32_t source,
                                     const TTSUserConfig& config) {
  // This early look only saves building a file for an id already taken. The emplace at the end
  // decides, because another thread may add the same id between the two.
  if (Find(session_id)) {
    TTS_FILE_MANAGER_LOG(1)
        << "init file context failed! already exist, session_id = "
        << session_id;
    return false;
  }
  // The text is the user's content: the trace has its length, the most
  // detailed level the text itself.
  TTS_FILE_MANAGER_LOG(6) << "init file context, session_id = " << session_id
                          << ", voice type = " << voice_type
                          << ", source = " << source
                          << ", msg = " << config.msg_id << ", text = "
                          << (base::log::GetLogLevel() >= 7
                                  ? config.text
                                  : "<" + std::to_string(config.text.size()) +
                                        " bytes>");
  // The construction reads the disk; it runs outside the mutex so that the
  // player's queries never wait for it.
  auto file = std::make_shared<TTSFile>(session_id, voice_type, source, config);
  if (!file->HasDirectory()) {
    TTS_FILE_MANAGER_LOG(1)
        << "init file context failed! no user directory, session_id = "
        << session_id;
    return false;
  }
  // The four callbacks are set before the file enters the map, so no other thread can reach a file
  // that lacks them. The file passes its size before the index, while OnReceivedBytesInfo takes
  // the index first; both are uint64_t, so the compiler would not notice a swap.
  file->SetReceivedBytesInfoCallback([this](const std::string& id,
                                            uint64_t file_size, uint64_t index,
                                            bool is_eof) {
    OnReceivedBytesInfo(id, index, file_size, is_eof, false);
  });
  file->SetDeleteFileCallback([this](const std::string& id, int32_t result) {
    TTS_FILE_MANAGER_LOG(6) << "delete file callback, session_id = " << id
                            << ", result = " << result;
  });
  // The answer tells the file whether these bytes may be added. `bytes` is the buffer alone;
  // MakeRoomInFileLooper adds the header for a first frame itself.
  file->SetRoomCallback([this](const TTSFile& self, uint64_t bytes) {
    return MakeRoomInFileLooper(self, bytes);
  });
  file->SetWriteEOFCallback([this](const std::string& id,
                                   TTSErrorType error_type, int32_t status,
                                   const std::string& message) {
    OnWriteEOF(id, error_type, status, message);
  });
  {
    // emplace leaves an existing entry alone, so the first thread wins and the loser's file is
    // dropped on return. The block ends the lock before the log line and before that file is
    // destroyed.
    std::lock_guard lock(mutex_);
    if (files_.emplace(session_id, file).second)
      return true;
  }
  // Another thread made the same session meanwhile.
  TTS_FILE_MANAGER_LOG(1)
      << "init file context failed! already exist, session_id = " << session_id;
  return false;
}

bool TTSFileManager::WriteFile(const std::string& session_id,
                               const std::string& data,
                               uint32_t codec_type,
                               int32_t sample_rate,
                               int32_t channel_num,
                               int32_t byte_width,
                               int32_t duration) {
  // The session is looked up before the looper is checked, so an unknown id gets the "no exist"
  // answer from any thread.
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "write file failed! no exist, session_id = " << session_id
        << ", length = " << data.size();
    return false;
  }
  if (!TTSFileManagerOnFileLooper()) {
    TTS_FILE_MANAGER_LOG(1)
        << "write file must run on the file looper! session_id = " << session_id
        << ", length = " << data.size();
    return false;
  }
  // The true below means that the buffer was handed to the file, not that it is on disk; a file
  // that was already closed still gets true here.
  file->WriteFile(data, codec_type, sample_rate, channel_num, byte_width,
                  duration);
  return true;
}

// Adds to `names` without clearing it, so the caller passes an empty list. Sizes and names are
// taken in one pass under the mutex and therefore describe the same set of sessions.
uint64_t TTSFileManager::LiveBytes(std::vector<std::string>* names) const {
  std::lock_guard lock(mutex_);
  uint64_t bytes = 0;
  for (const auto& [id, file] : files_) {
    bytes += file->file_size();
    names->push_back(TTSFileManagerNameOf(file->uri()));
  }
  return bytes;
}

// Works in three stages: count what lies in the directory, return at once if the new bytes fit,
// and otherwise remove old audio files until they do. The total is idle bytes plus live bytes plus
// the new need, so a file must be counted as idle or as live, never as both.
bool TTSFileManager::MakeRoomInFileLooper(const TTSFile& file, uint64_t bytes) {
  const std::string dir = util::file::GetParentDir(file.uri());
  if (dir.empty())
    return true;
  std::vector<std::string> live;
  // Sizes and names of the live files are taken once and used for the whole call. The names keep
  // live files out of both the idle count and the removal list.
  const uint64_t live_bytes = LiveBytes(&live);
  const auto is_live = [&](const std::string& path) {
    return std::find(live.begin(), live.end(), TTSFileManagerNameOf(path)) !=
           live.end();
  };
  // Listing the directory for every buffer would be slow, so it is measured at a reading's first
  // frame or when the directory changes. In between, idle_bytes_ is adjusted by removals and by
  // finished files that sessions leave behind.
  if (file.is_first_frame() || dir != idle_dir_) {
    idle_dir_ = dir;
    idle_bytes_ = 0;
    util::file::EnumDir(
        dir, [&](const std::string& path, bool is_file, bool& /*stop*/) {
          util::file::BasicFileInfo info;
          if (is_file && !is_live(path) &&
              util::file::GetFileInformation(path, info) == 0)
            idle_bytes_ += info.file_size;
        });
  }
  // The first buffer also brings the header: 3200 bytes of audio with a 44-byte header need 3244,
  // and later buffers of that size need 3200.
  const uint64_t need =
      bytes + (file.is_first_frame()
                   ? static_cast<uint64_t>(TTSFile::kWavHeaderSize)
                   : 0u);
  // Reads idle_bytes_ afresh at each call, so the removal loop below sees the effect of every file
  // it removes. A total of exactly kMaxCacheBytes still fits.
  const auto fits = [&] {
    return idle_bytes_ + live_bytes + need <= kMaxCacheBytes;
  };
  if (fits())
    return true;
  // (modified, path, size) of every audio file no session holds, oldest
  // first: a cache gives up what was read longest ago.
  std::vector<std::tuple<uint64_t, std::string, uint64_t>> idle;
  // Here only audio files are listed, whereas the count above took in every idle file. The
  // difference is what removal cannot win back.
  util::file::EnumDir(
      dir, [&](const std::string& path, bool is_file, bool& /*stop*/) {
        util::file::BasicFileInfo info;
        if (is_file && TTSFileManagerIsAudio(path) && !is_live(path) &&
            util::file::GetFileInformation(path, info) == 0)
          idle.emplace_back(info.modify_time, path, info.file_size);
      });
  uint64_t removable = 0;
  for (const auto& entry : idle)
    removable += std::get<2>(entry);
  // When the live readings and what is not audio fill the cache already,
  // removing the rest would lose it for nothing.
  if (idle_bytes_ - std::min(idle_bytes_, removable) + live_bytes + need >
      kMaxCacheBytes) {
    idle.clear();
  }
  // Tuples compare by modification time first, then by path, so files of equal time go in a fixed
  // order.
  std::sort(idle.begin(), idle.end());
  for (const auto& [modified, path, size] : idle) {
    if (fits())
      break;
    const int32_t result = util::file::RemoveFile(path);
    TTS_FILE_MANAGER_LOG(6)
        << "cache full, oldest file removed, result = " << result
        << ", size = " << size << ", uri = " << path;
    // A file that could not be removed still takes up space, so its size stays in the count and
    // the loop goes on to the next oldest.
    if (result == 0)
      idle_bytes_ -= std::min(idle_bytes_, size);
  }
  if (fits())
    return true;
  TTS_FILE_MANAGER_LOG(3) << "cache full, session_id = " << file.session_id()
                          << ", idle = " << idle_bytes_
                          << ", live = " << live_bytes << ", need = " << need;
  return false;
}

// From another thread, true means only that the end was posted. The posted run looks the session
// up again, and if it has been deleted by then the end is logged and dropped.
bool TTSFileManager::FileEOF(const std::string& session_id,
                             int32_t error_type,
                             int32_t status,
                             const std::string& message) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(3)
        << "file eof failed! no exist, session_id = " << session_id
        << ", status = " << status
        << ", msg = " << base::log::OutsideTextForLog(message);
    return false;
  }
  if (!TTSFileManagerOnFileLooper()) {
    auto looper = LooperThread::FileLooper();
    if (!looper) {
      TTS_FILE_MANAGER_LOG(1)
          << "file eof failed! no file looper, session_id = " << session_id;
      return false;
    }
    // The strings are captured by value because the caller's references may be gone when the task
    // runs.
    looper->PostTask(FROM_HERE,
                     [this, session_id, error_type, status, message] {
                       FileEOF(session_id, error_type, status, message);
                     });
    return true;
  }
  file->EOFFile(status, message, static_cast<TTSErrorType>(error_type));
  TTS_FILE_MANAGER_LOG(6) << "file eof, session_id = " << session_id
                          << ", status = " << status << ", msg = "
                          << base::log::OutsideTextForLog(message);
  return true;
}

bool TTSFileManager::SetFileSensitiveFlag(const std::string& session_id,
                                          bool flag) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "sensitive file failed! no exist, session_id = " << session_id;
    return false;
  }
  TTS_FILE_MANAGER_LOG(6) << "sensitive file, session_id = " << session_id
                          << ", uri = " << file->uri();
  // Unlike FileEOF and CloseFile, this acts on the calling thread and takes effect before the call
  // returns.
  file->SetSensitiveFlag(flag);
  return true;
}

bool TTSFileManager::CloseFile(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "close file failed! no exist, session_id = " << session_id;
    return false;
  }
  if (!TTSFileManagerOnFileLooper()) {
    auto looper = LooperThread::FileLooper();
    if (!looper) {
      TTS_FILE_MANAGER_LOG(1)
          << "close file failed! no file looper, session_id = " << session_id;
      return false;
    }
    // The task carries the id rather than the file, so it closes whatever file the map holds for
    // the id when it runs, and its answer goes unheard.
    looper->PostTask(FROM_HERE, [this, session_id] { CloseFile(session_id); });
    return true;
  }
  TTS_FILE_MANAGER_LOG(6) << "close file, session_id = " << session_id;
  file->CloseFile();
  return true;
}

bool TTSFileManager::DeleteFile(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file)
    return true;
  // Set on the calling thread, ahead of the post, so that buffers and an end still waiting on the
  // file looper are already stopped. Marking inside the posted task would let them run first.
  file->MarkInterruptFlag();
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    TTS_FILE_MANAGER_LOG(1)
        << "delete file failed! no file looper, session_id = " << session_id;
    return true;
  }
  looper->PostTask(FROM_HERE,
                   [this, session_id] { DeleteFileInFileLooper(session_id); });
  return true;
}

// Two DeleteFile calls made before the first task runs post two tasks; the second finds no entry
// and only logs.
void TTSFileManager::DeleteFileInFileLooper(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(6)
        << "delete file success, no exist file, session_id = " << session_id;
    return;
  }
  // Read once, before the file is closed, so that the log line and the branch below act on the
  // same answer.
  const bool finished = file->is_finished();
  TTS_FILE_MANAGER_LOG(6) << "delete file, session_id = " << session_id
                          << ", is_file_finished = " << finished
                          << ", uri = " << file->uri();
  if (!finished) {
    // CloseFile finds the file through the map, so it has to run before the entry is erased. On
    // the file looper it closes directly, and the removal from disk follows.
    CloseFile(session_id);
    file->DeleteFile();
  } else if (util::file::GetParentDir(file->uri()) == idle_dir_) {
    // It stays on disk as the cache, no longer a live session's.
    idle_bytes_ += file->file_size();
  }
  // `file` was declared before the lock, so it outlives it: erasing the entry does not destroy the
  // TTSFile while the mutex is held.
  std::lock_guard lock(mutex_);
  // Only the entry this step was posted for: a session made anew under the
  // same id in between (not possible while the entry stands) keeps its file.
  auto it = files_.find(session_id);
  if (it != files_.end() && it->second == file)
    files_.erase(it);
}

// An unknown session gives the same false as an unfinished one; only the log line tells them
// apart.
bool TTSFileManager::FileIsFinished(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1) << "file no exist, session_id = " << session_id;
    return false;
  }
  return file->is_finished();
}

bool TTSFileManager::FileIsDiscarded(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  return file && file->is_discarded();
}

bool TTSFileManager::IsFirstFrame(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "is first frame failed! no exist, session_id = " << session_id;
    return false;
  }
  return file->is_first_frame();
}

int32_t TTSFileManager::GetCodecType(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "get codec type failed! no exist, session_id = " << session_id;
    return -1;
  }
  return file->codec_type();
}

int32_t TTSFileManager::GetFileHeaderSize(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "get file header size no exist, session_id = " << session_id;
    return 0;
  }
  return file->GetFileHeaderSize();
}

uint64_t TTSFileManager::GetFileSize(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "get file size failed! no exist, session_id = " << session_id;
    return 0;
  }
  return file->file_size();
}

uint64_t TTSFileManager::GetCurrentTimeLength(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "get time length failed! no exist, session_id = " << session_id;
    return 0;
  }
  return file->time_length();
}

std::string TTSFileManager::GetURI(const std::string& session_id) {
  std::shared_ptr<TTSFile> file = Find(session_id);
  if (!file) {
    TTS_FILE_MANAGER_LOG(1)
        << "get uri failed! file no exist, session_id = " << session_id;
    return std::string();
  }
  return file->uri();
}

// The size is read now, on the calling thread, and travels with the report. An unknown session is
// still reported, with size 0.
void TTSFileManager::NotifyLocalFileBytesInfo(const std::string& session_id) {
  OnReceivedBytesInfo(session_id, 0, GetFileSize(session_id), true, true);
}

bool TTSFileManager::AddFileListener(
    const std::weak_ptr<ITTSFileManagerListener>& listener) {
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    TTS_FILE_MANAGER_LOG(1) << "add file listener failed! no file looper";
    return false;
  }
  // The listener joins the list only when this task runs, so it misses reports delivered before
  // then. The capture is weak, and waiting in the queue does not keep the listener alive.
  looper->PostTask(FROM_HERE, [this, listener] {
    std::lock_guard lock(mutex_);
    listeners_.push_back(listener);
  });
  return true;
}

bool TTSFileManager::RemoveFileListener(ITTSFileManagerListener* listener) {
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    TTS_FILE_MANAGER_LOG(1) << "remove file listener failed! no file looper";
    return false;
  }
  // The pointer is only compared, never called: the listener may be gone
  // by the time this runs.
  looper->PostTask(FROM_HERE, [this, listener] {
    // The locked references die outside the mutex: a listener whose last
    // owner is such a reference is destroyed there, and its destructor may
    // call back in.
    std::vector<std::shared_ptr<ITTSFileManagerListener>> kept;
    std::lock_guard lock(mutex_);
    listeners_.erase(
        std::remove_if(
            listeners_.begin(), listeners_.end(),
            [&](const std::weak_ptr<ITTSFileManagerListener>& entry) {
              // The lock gives an address to compare and shows whether the listener still lives.
              // `gone` must be worked out before the reference is moved into `kept`, since the
              // move leaves `locked` empty.
              std::shared_ptr<ITTSFileManagerListener> locked = entry.lock();
              const bool gone = !locked || locked.get() == listener;
              kept.push_back(std::move(locked));
              return gone;
            }),
        listeners_.end());
  });
  return true;
}

void TTSFileManager::OnWriteEOF(const std::string& session_id,
                                TTSErrorType error_type,
                                int32_t status,
                                const std::string& message) {
  TTS_FILE_MANAGER_LOG(6) << "write eof callback, session_id = " << session_id
                          << ", error_type = "
                          << static_cast<int32_t>(error_type)
                          << ", status = " << status << ", msg = "
                          << base::log::OutsideTextForLog(message);
  // Calls the listeners on whatever thread the file uses for this callback; nothing is posted
  // here. The locked reference keeps each listener alive for the length of its call.
  for (const auto& entry : Listeners()) {
    if (auto listener = entry.lock())
      listener->OnFileEOF(session_id, error_type, status, message);
  }
}

void TTSFileManager::OnReceivedBytesInfo(const std::string& session_id,
                                         uint64_t index,
                                         uint64_t file_size,
                                         bool is_eof,
                                         bool is_local_file) {
  // A report made on the file looper is delivered at once, before the next buffer can be written.
  // Posting it would let later buffers overtake it, and a listener asking for the size would get a
  // newer one than it was told.
  if (TTSFileManagerOnFileLooper()) {
    OnReceivedBytesInfoInFileLooper(session_id, index, file_size, is_eof,
                                    is_local_file);
    return;
  }
  auto looper = LooperThread::FileLooper();
  if (!looper) {
    TTS_FILE_MANAGER_LOG(1)
        << "on received bytes info failed! no file looper, session_id = "
        << session_id;
    return;
  }
  looper->PostTask(FROM_HERE,
                   [this, session_id, index, file_size, is_eof, is_local_file] {
                     OnReceivedBytesInfoInFileLooper(
                         session_id, index, file_size, is_eof, is_local_file);
                   });
}

void TTSFileManager::OnReceivedBytesInfoInFileLooper(
    const std::string& session_id,
    uint64_t index,
    uint64_t file_size,
    bool is_eof,
    bool is_local_file) {
  // Both paths above already arrive on the file looper; the check holds any later caller to the
  // same rule.
  if (!TTSFileManagerOnFileLooper()) {
    TTS_FILE_MANAGER_LOG(1)
        << "on received bytes info must in file looper!!!!!!";
    return;
  }
  for (const auto& entry : Listeners()) {
    if (auto listener = entry.lock()) {
      listener->OnReceivedBytesInfo(session_id, index, file_size, is_eof,
                                    is_local_file);
    }
  }
}

#undef TTS_FILE_MANAGER_LOG

}  // namespace kevda
