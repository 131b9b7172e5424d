// The audio dumps of one speech-recognition handler, by session id, and the
// clean-up of dumps left behind.
//
// A session's dump (AudioDumpFile) is made when its recognition starts,
// written while audio flows, closed (an empty one removed) when the session
// ends and deleted when its final result came; a failed session's dump stays
// for a retry. Dumps older than 12 hours are removed by a pass over
// "<user dir>/audio_dump/" that runs at most once a day: its start is kept
// under "asr_file_clean_up_timestamp" in the store "asr_record_info_file_zkv"
// beside the dumps.
//
// Threads. The clean-up decision runs on the main looper, the pass on the
// file looper. InitDumpFile, RemoveDumpFile and GetFileUri may be called on
// any looper (the handler calls them on the main one); WriteDumpFile,
// SaveDumpFile and GetDumpFileData belong to the file looper, where the
// dumps are opened, written, read and deleted. The session map is guarded
// by a mutex. Every task the manager posts holds it (shared) or a weak
// reference it checks, so the manager is always owned by a shared pointer
// (Create) and may be released on either looper.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/threading/looper_checker.h"
#include "kevda/av/audio_dump_file.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda::av {

class AsrAudioDumpManager
    : public std::enable_shared_from_this<AsrAudioDumpManager> {
 public:
  static constexpr char kRecordStoreName[] = "asr_record_info_file_zkv";
  static constexpr char kTimestampKey[] = "asr_file_clean_up_timestamp";
  static constexpr int64_t kExpiredSeconds = 43200;
  static constexpr int64_t kCleanUpIntervalSeconds = 86400;

  // Seconds since 1970-01-01 UTC.
  using WallClock = std::function<int64_t()>;

  // A manager, with its clean-up set up: at once on the main looper, else
  // posted there. `wall_clock` stands for the base library's clock (null:
  // that clock), for tests that choose the time of the decision and the
  // pass; it is called on both loopers.
  static std::shared_ptr<AsrAudioDumpManager> Create(
      WallClock wall_clock = nullptr);

  ~AsrAudioDumpManager();
  AsrAudioDumpManager(const AsrAudioDumpManager&) = delete;
  AsrAudioDumpManager& operator=(const AsrAudioDumpManager&) = delete;

  // Makes the session's dump (opened on the file looper); a known session
  // id is refused, even after its dump was deleted. Without a signed-in
  // user the session gets no dump.
  void InitDumpFile(const std::string& session_id);
  void WriteDumpFile(const std::string& session_id,
                     const char* data,
                     int32_t length);
  // Closes the dump, or removes it when nothing was written.
  void SaveDumpFile(const std::string& session_id);
  // Deletes the dump on the file looper; the session id stays known.
  void RemoveDumpFile(const std::string& session_id);
  std::vector<AudioDumpChunk> GetDumpFileData(const std::string& session_id);
  // The dump's path; empty for an unknown session id, before the dump was
  // opened and for a session without a dump.
  std::string GetFileUri(const std::string& session_id);

 private:
  explicit AsrAudioDumpManager(WallClock wall_clock);

  int64_t Now() const;
  // The session's dump, or null (logged) when the id is unknown.
  std::shared_ptr<AudioDumpFile> Find(const std::string& session_id);

  void SetupCleanUp();
  // Main looper.
  void SetupCleanUpInMainThread();
  void InitContext();
  // File looper.
  void CleanUpFileInFileLooper();
  void OnDeleteFile(const std::string& session_id, int result);

  const WallClock wall_clock_;
  std::mutex files_mutex_;
  std::unordered_map<std::string, std::shared_ptr<AudioDumpFile>> files_;
  const int64_t expired_seconds_ = kExpiredSeconds;
  const int64_t clean_up_interval_ = kCleanUpIntervalSeconds;
  // File looper only.
  bool cleaning_ = false;
  // Set on the main looper before the pass is posted, which reads them.
  std::string dump_dir_;
  std::shared_ptr<base::zkv::ZKV> info_store_;
  base::threading::LooperChecker main_checker_{"AsrAudioDumpManager"};
  base::threading::LooperChecker file_checker_{"AsrAudioDumpManager",
                                               base::threading::kFileLooperId};
};

}  // namespace kevda::av
