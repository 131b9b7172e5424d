// Keeps the read-aloud cache directory of the signed-in user from growing
// without bound. Every read-aloud session leaves one audio file in
// "<user dir>/tts/audio/"; after a session has been stopped the session
// manager calls SetupCleanUp, which checks on the main looper whether a pass
// is due and, if so, removes on the file looper every ".wav" or ".aac" file
// there whose creation time lies further back than the configured age.
//
// The age and the least interval between two passes come from the remote
// configuration "media.tts.file_clean_up_map", a JSON object
// {"expired_time": seconds, "interval_time": seconds}; a value that is
// absent, not an integer or negative keeps its default (7 days, 1 day). The
// start time of the last pass is kept per user in the store
// "<user dir>/tts/tts_record_info_file_zkv", so that the interval holds
// across restarts and each user has an interval of their own.
//
// Lives on kevda's main looper (the due-check, the context, the
// configuration) and its file looper (the pass); SetupCleanUp may be called
// from any thread and posts itself to the main looper.
//
// One process-wide object (GetInstance), destroyed with the base library's
// scope singletons; its posted tasks hold it by plain pointer for that
// reason. A manager made directly (tests) must outlive the tasks it posted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/framework/interfaces/network_config.h"

namespace base::zkv {
class ZKV;
}  // namespace base::zkv

namespace kevda {

class TTSFileCleanUpManager : public OnConfigChangeListener {
 public:
  static constexpr char kConfigKey[] = "media.tts.file_clean_up_map";
  static constexpr char kRecordStoreName[] = "tts_record_info_file_zkv";
  static constexpr char kTimestampKey[] = "tts_file_clean_up_timestamp";
  static constexpr uint64_t kDefaultExpiredSeconds = 604800;
  static constexpr uint64_t kDefaultIntervalSeconds = 86400;
  // The most the configuration may set: a month of keeping (four times the
  // usual week) and a week between passes (seven times the usual day).
  // Beyond them the cache would in effect never be cleaned and the disk
  // only grow; such a value keeps its default.
  static constexpr uint64_t kMaxExpiredSeconds = 2592000;
  static constexpr uint64_t kMaxIntervalSeconds = 604800;

  // Seconds since 1970-01-01 UTC.
  using WallClock = std::function<int64_t()>;

  // The process-wide manager, made by the first call.
  static TTSFileCleanUpManager* GetInstance();

  // `wall_clock` stands for the system's wall clock (null: the base
  // library's), for tests that choose the time of the due-check and of the
  // pass; it is called on the main looper and on the file looper. Registers
  // for the configuration key; reads neither the configuration nor the
  // store: both wait for the first due-check with a signed-in user.
  explicit TTSFileCleanUpManager(WallClock wall_clock = nullptr);
  ~TTSFileCleanUpManager() override;
  TTSFileCleanUpManager(const TTSFileCleanUpManager&) = delete;
  TTSFileCleanUpManager& operator=(const TTSFileCleanUpManager&) = delete;

  // Any thread. Starts the due-check on the main looper (at once when called
  // there); nothing happens while nobody is signed in.
  void SetupCleanUp();

  // OnConfigChangeListener: "media.tts.file_clean_up_map" rereads the limits.
  void OnConfigChanged(const std::string& key) override;

  // The limits in force, in seconds. Any thread.
  uint64_t expired_time() const { return expired_time_.load(); }
  uint64_t interval_time() const { return interval_time_.load(); }

 private:
  // The directory and the store one pass works on, taken on the main looper
  // when the pass is posted: a user switch meanwhile changes the context,
  // not a pass already on its way.
  struct PassContext {
    std::string dir_path;
    std::shared_ptr<base::zkv::ZKV> record_store;
  };

  uint64_t Now() const;

  // Main looper.
  void SetupCleanUpInMainThread();
  // Points the context at the signed-in user's cache directory and store;
  // false when there is no usable store for the current user.
  bool InitContext();
  void UpdateFileCleanUpInfoFromConfig();

  // File looper: one pass over `context`.
  void SetupCleanUpFileForCreateTimeInFileLooper(const PassContext& context);
  void CleanUpEntry(const std::string& path, bool is_file, uint64_t start);

  const WallClock wall_clock_;
  base::threading::LooperChecker main_checker_{"TTSFileCleanUpManager"};
  base::threading::LooperChecker file_checker_{"TTSFileCleanUpManager",
                                               base::threading::kFileLooperId};
  // Written on the main looper (configuration), read by passes on the file
  // looper.
  std::atomic<uint64_t> expired_time_{kDefaultExpiredSeconds};
  std::atomic<uint64_t> interval_time_{kDefaultIntervalSeconds};
  // File looper only.
  bool cleaning_ = false;
  // Main looper only.
  std::string dir_path_;
  std::shared_ptr<base::zkv::ZKV> record_store_;
};

struct TTSFileCleanUpLimits {
  uint64_t expired_seconds = TTSFileCleanUpManager::kDefaultExpiredSeconds;
  uint64_t interval_seconds = TTSFileCleanUpManager::kDefaultIntervalSeconds;
};

// The limits the configured `text` asks for, over the defaults; none when
// it is no JSON. "expired_time" and "interval_time" are each taken on their
// own when they are integers from 0 to their bound.
std::optional<TTSFileCleanUpLimits> ReadTTSFileCleanUpLimits(
    const std::string& text);

}  // namespace kevda
