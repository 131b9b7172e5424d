// One recognition session's audio dump: the raw bytes the recognition
// handler recorded, in "<user dir>/audio_dump/<session id>.pcm" (16 kHz mono
// 16-bit PCM, no header), kept so that a failed recognition can be sent
// again.
//
// Without a signed-in user there is no dump directory and no dump: the file
// is never opened (the user's voice must not land in the process's working
// directory) and every operation on it does nothing.
//
// Threads. Made on any looper (the recognition handler's, the main one);
// InitDumpFile, WriteDumpFile, SaveDumpFile and GetDumpFileData belong to
// the file looper and refuse (with a log line) anywhere else; DeleteFile
// posts its work there. GetFileUri may be called from any thread.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper_checker.h"

namespace kevda::av {

// One piece of a recording read back.
struct AudioDumpChunk {
  std::unique_ptr<char[]> data;
  uint64_t size = 0;
};

class AudioDumpFile : public std::enable_shared_from_this<AudioDumpFile> {
 public:
  // Called on the file looper with the session id and the deletion's
  // result (0, or the errno of the removal).
  using DeleteCallback =
      std::function<void(const std::string& session_id, int result)>;

  // The 20 ms of the handler's audio a chunk read back holds.
  static constexpr size_t kReadChunkBytes = 640;

  // Finds the dump directory of the signed-in user (made when missing).
  AudioDumpFile();
  virtual ~AudioDumpFile();
  AudioDumpFile(const AudioDumpFile&) = delete;
  AudioDumpFile& operator=(const AudioDumpFile&) = delete;

  // Opens "<dump directory><session id>.pcm" empty (an older file of that
  // name is replaced).
  void InitDumpFile(const std::string& session_id);
  void WriteDumpFile(const char* data, int32_t length);
  // Closes the dump; one that holds nothing is removed.
  void SaveDumpFile();
  // The whole recording in chunks of kReadChunkBytes (the last one
  // shorter); empty when it cannot be read.
  std::vector<AudioDumpChunk> GetDumpFileData();

  // The dump's path; empty until InitDumpFile ran, and without a dump
  // directory.
  std::string GetFileUri() const;
  // Removes the file on the file looper (the task holds the file), then
  // calls the delete callback there.
  void DeleteFile();
  void SetDeleteFileCallback(DeleteCallback callback);

  // Whether there is a dump directory (a user was signed in when the file
  // was made).
  bool has_dump_directory() const { return !dump_dir_.empty(); }

 private:
  bool isFileValid();
  std::string SessionId() const;
  // Logs and answers false off the file looper.
  bool OnFileLooper() const;

  // File looper only.
  std::ofstream stream_;
  const std::string dump_dir_;
  // The session id and the path are written on the file looper and read
  // anywhere; the callback is set on the owner's looper and read by the
  // deletion on the file looper.
  mutable std::mutex mutex_;
  std::string session_id_;
  std::string file_path_;
  DeleteCallback delete_callback_;
  base::threading::LooperChecker file_checker_{"AudioDumpFile",
                                               base::threading::kFileLooperId};
};

}  // namespace kevda::av
