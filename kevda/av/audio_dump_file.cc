#include "kevda/av/audio_dump_file.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "util/file/file_util.h"

namespace kevda::av {
namespace {

constexpr char kDumpFileDirName[] = "audio_dump";
constexpr char kDumpFileExtension[] = ".pcm";

// The signed-in user's dump directory, made when missing; empty without a
// user.
std::string AudioDumpDirectoryFor(const AudioDumpFile* file) {
  const std::optional<std::string> user_dir = GetCurrentUserDirPath();
  if (!user_dir || user_dir->empty()) {
    KLOG(3) << "[audio dump file] this = " << static_cast<const void*>(file)
            << ", "
            << ", current user dir path null.";
    return "";
  }
  std::string dir = util::file::MakeChildDirPath(*user_dir, kDumpFileDirName);
  util::file::EnsureDirExist(dir);
  return dir;
}

}  // namespace

AudioDumpFile::AudioDumpFile() : dump_dir_(AudioDumpDirectoryFor(this)) {}

AudioDumpFile::~AudioDumpFile() = default;

bool AudioDumpFile::OnFileLooper() const {
  if (file_checker_.IsOnLooper())
    return true;
  KLOG(1) << "should never call write file interface operation not in "
             "main-thread!";
  return false;
}

void AudioDumpFile::InitDumpFile(const std::string& session_id) {
  if (!OnFileLooper())
    return;
  {
    std::lock_guard lock(mutex_);
    session_id_ = session_id;
  }
  if (dump_dir_.empty()) {
    // Relative to nothing the path would be the bare file name, in the
    // process's working directory.
    KLOG(3) << "[audio dump file] no dump directory, no dump, session_id_ : "
            << session_id;
    return;
  }
  // The directory ends with its separator.
  const std::string path = dump_dir_ + session_id + kDumpFileExtension;
  {
    std::lock_guard lock(mutex_);
    file_path_ = path;
  }
  stream_ = util::file::CreateOfStream(path, std::ios::binary);
  KLOG(6) << "[audio dump file] init dump file, session_id_ : " << session_id
          << " file_path_: " << path;
}

bool AudioDumpFile::isFileValid() {
  if (stream_.fail()) {
    KLOG(6) << "File stream is invalid!";
    return false;
  }
  if (!stream_.is_open()) {
    KLOG(6) << "File is not open!";
    return false;
  }
  return true;
}

void AudioDumpFile::WriteDumpFile(const char* data, int32_t length) {
  if (!OnFileLooper())
    return;
  if (dump_dir_.empty() || data == nullptr || length <= 0)
    return;
  if (!isFileValid()) {
    KLOG(1) << "[audio dump file] file is invalid, file_path_: "
            << GetFileUri();
    return;
  }
  stream_.write(data, length);
}

void AudioDumpFile::SaveDumpFile() {
  if (!OnFileLooper())
    return;
  const std::string path = GetFileUri();
  if (path.empty())
    return;
  const std::streamoff position =
      stream_.is_open() ? static_cast<std::streamoff>(stream_.tellp()) : -1;
  stream_.close();
  if (position != 0) {
    KLOG(6) << "[audio dump file] dmp file saved, file_path_ = " << path;
    return;
  }
  const int result = util::file::RemoveFile(path);
  KLOG(6) << "[audio dump file] dmp file is empty, delete it, path = " << path
          << ", result = " << result;
}

std::vector<AudioDumpChunk> AudioDumpFile::GetDumpFileData() {
  std::vector<AudioDumpChunk> chunks;
  if (!OnFileLooper())
    return chunks;
  const std::string path = GetFileUri();
  std::ifstream in = util::file::CreateIfStream(path, std::ios::binary);
  if (!in.is_open()) {
    KLOG(3) << "[audio dump file] failed to open file " << path;
    return chunks;
  }
  char buffer[kReadChunkBytes];
  while (!in.fail()) {
    in.read(buffer, sizeof(buffer));
    const std::streamsize got = in.gcount();
    if (got <= 0)
      break;
    AudioDumpChunk chunk;
    chunk.size = static_cast<uint64_t>(got);
    chunk.data = std::make_unique<char[]>(chunk.size);
    std::copy(buffer, buffer + got, chunk.data.get());
    chunks.push_back(std::move(chunk));
  }
  in.close();
  return chunks;
}

std::string AudioDumpFile::GetFileUri() const {
  std::lock_guard lock(mutex_);
  return file_path_;
}

void AudioDumpFile::DeleteFile() {
  KLOG(6) << "[tts file] call delete file, this = "
          << static_cast<const void*>(this) << ", session_id = " << SessionId()
          << ", uri = " << GetFileUri();
  std::shared_ptr<base::threading::Looper> file =
      base::threading::LooperThread::FileLooper();
  if (!file) {
    KLOG(1) << "[tts file] no file looper, file not deleted, uri = "
            << GetFileUri();
    return;
  }
  // The path and the callback are read there: a deletion asked for before
  // the file looper opened the dump still finds it.
  file->PostTask(FROM_HERE, [self = shared_from_this()] {
    const std::string path = self->GetFileUri();
    const std::string session_id = self->SessionId();
    DeleteCallback callback;
    {
      std::lock_guard lock(self->mutex_);
      callback = self->delete_callback_;
    }
    int result = 0;
    if (!path.empty() && util::file::IsFileExist(path))
      result = util::file::RemoveFile(path);
    KLOG(6) << "[tts file] delete file result, session_id = " << session_id
            << ", result = " << result << ", uri = " << path;
    if (callback)
      callback(session_id, result);
  });
}

std::string AudioDumpFile::SessionId() const {
  std::lock_guard lock(mutex_);
  return session_id_;
}

void AudioDumpFile::SetDeleteFileCallback(DeleteCallback callback) {
  std::lock_guard lock(mutex_);
  delete_callback_ = std::move(callback);
}

}  // namespace kevda::av
