// The read-aloud session manager: turns each read-aloud request of the
// read-aloud controller into a session and drives it to its end.
//
// A session gets an id ("<tiny id>_<random>_<timestamp>_<counter>"), a
// cache file named after its content (TTSFileManager) and then either plays
// a complete cache file of the same content at once, or asks the synthesis
// handler to speak the text. Synthesized audio goes into the cache file on
// the file looper; once speed x 400 ms of it are there, the session's player
// (TTSMediaPlayerManager) starts reading the growing file. A short answer
// that never reaches the threshold plays as soon as its file is complete.
// A reading whose file was discarded for passing its bounds (TTSFile) is
// ended at the handler as soon as the file reports its end, so that a
// service that would not stop is closed whatever the delegate does.
//
// Threads. The controller's calls, the player's and the file's end-of-stream
// notices and the synthesis handler run on kevda's main looper; the file's
// per-buffer notices (OnReceivedBytesInfo) arrive on the file looper. The
// synthesis callbacks only hand work on: audio and the end of stream are
// posted to the file looper, in the order they came. The session tables
// (sessions_, started_, pending_) are read on both loopers and guarded by
// one mutex; no collaborator and no delegate is ever called under it, so
// any of them may call back in.
//
// Always owned by a shared pointer (Init registers a weak reference with the
// cache file manager); made, initialised and normally destroyed on the main
// looper.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "kevda/av/media_records.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/services/media/tts_controller_impl.h"
#include "kevda/services/media/tts_file.h"
#include "kevda/services/media/tts_file_manager.h"
#include "kevda/services/media/tts_media_player_manager.h"

namespace kevda {

namespace av {
class ITTSHandler;
}  // namespace av

class TTSManager : public ITTSMediaPlayerManagerDelegate,
                   public ITTSFileManagerListener,
                   public OnConfigChangeListener,
                   public std::enable_shared_from_this<TTSManager> {
 public:
  static constexpr char kTimeoutConfigKey[] = "media.tts.media_frame_time_out";
  static constexpr char kFirstFrameWithThinkKey[] =
      "kevda_tts_first_frame_with_think_time_out";
  static constexpr char kFirstFrameWithoutThinkKey[] =
      "kevda_tts_first_frame_without_think_time_out";
  static constexpr char kInnerFrameKey[] = "kevda_tts_inner_frame_time_out";
  static constexpr char kCloseKey[] = "kevda_tts_close_time_out";
  static constexpr int32_t kDefaultFirstFrameWithThinkMs = 120000;
  static constexpr int32_t kDefaultFirstFrameWithoutThinkMs = 10000;
  static constexpr int32_t kDefaultInnerFrameMs = 10000;
  static constexpr int32_t kDefaultCloseMs = 5000;
  // Milliseconds of cached audio per unit of speed before the player is
  // made: two of the service's 200 ms frames at normal speed, so that the
  // player starts with audio in hand beyond its own first wait.
  static constexpr double kEnoughFrameMs = 400.0;

  // Main looper. Initialises the synthesis handler: `handler`, or, when it
  // is null, a TTSHandler of its own (tests hand in one that fails in ways
  // the library cannot be made to).
  explicit TTSManager(std::shared_ptr<av::ITTSHandler> handler = nullptr);
  ~TTSManager() override;
  TTSManager(const TTSManager&) = delete;
  TTSManager& operator=(const TTSManager&) = delete;

  // Main looper, once, right after a shared pointer owns the manager.
  void Init();
  // Not owned; null drops the events.
  void SetDelegate(TTSManagerDelegate* delegate);

  // The front part of every session id made from now on (the tiny id of
  // the audio/video authorisation, in decimal).
  static void SetTinyId(const std::string& tiny_id);

  // Each makes a session, writes its id to `session_id` and answers false
  // when the session could not get a cache file (nobody signed in).
  bool PlayRealTime(const TTSUserConfig& config, std::string* session_id);
  bool PlayHistory(const TTSUserConfig& config, std::string* session_id);
  bool PausePlay(const std::string& session_id);
  bool ResumePlay(const std::string& session_id);
  // false for a session this manager does not know.
  bool StopPlay(const std::string& session_id);
  bool UpdateVoice(const std::string& voice_type, uint32_t voice_source);
  bool UpdatePlaySpeed(const std::string& session_id, double speed);
  bool UpdateAcceptCodecs(const std::string& codecs);
  bool UpdateShareVoice(bool share_voice);
  // Milliseconds of audio cached for the session; 0 without a cache file.
  uint64_t GetDownloadTime(const std::string& session_id);
  // The player's position in milliseconds; 0 without a player.
  int64_t GetPlayTime(const std::string& session_id);

  // ITTSMediaPlayerManagerDelegate (main looper).
  void PlayerOnCompletion(const std::string& session_id) override;
  void PlayerOnPrepared(const std::string& session_id) override;
  void PlayerOnError(const std::string& session_id,
                     int32_t code,
                     const std::string& message) override;
  void PlayerResourceLoaderError(const std::string& session_id,
                                 TTSErrorCode code,
                                 const std::string& message) override;

  // ITTSFileManagerListener.
  void OnReceivedBytesInfo(const std::string& session_id,
                           uint64_t index,
                           uint64_t file_size,
                           bool is_eof,
                           bool is_local_file) override;
  void OnFileEOF(const std::string& session_id,
                 TTSErrorType error_type,
                 int32_t status,
                 const std::string& message) override;

  // OnConfigChangeListener (main looper).
  void OnConfigChanged(const std::string& key) override;

  // The status a server end of stream is recorded with: the server's
  // negative statuses -100..-106 and -4 become 200..206 and 207.
  static int32_t MapServerEOFStatus(int32_t status);

 private:
  friend class TTSManagerTestPeer;
  // The session-id parts every manager shares: the prefix changes on the
  // main looper while ids may be made elsewhere in tests, so it has a lock.
  static std::mutex& TTSSessionPrefixMutex();
  static std::string& TTSSessionPrefix();
  static std::atomic<uint64_t>& TTSSessionCounter();

  // What the manager keeps of a session: its request, and the voice it was
  // made with, which names its cache file together with the request.
  struct Session {
    TTSUserConfig config;
    std::string voice_type;
    uint32_t voice_source = 0;
  };

  static std::string MakeSessionId();

  bool PreprocessPlay(const TTSUserConfig& config,
                      std::string* session_id,
                      bool history);
  // Stops the older live sessions whose cache file the new request would
  // take from under them, and names them.
  std::vector<std::string> TakeOverSameFileSessions(const TTSUserConfig& config,
                                                    bool will_synthesize);
  // The steps of StopPlay for a known session, after it left sessions_.
  void EndSession(const std::string& session_id);
  void BeginSynthesis(const TTSUserConfig& config,
                      const std::string& session_id,
                      bool history);
  void OnEnoughFrame(const std::string& session_id, bool local);
  bool IsEnoughFrame(const std::string& session_id);
  double GetPlaySpeed(const std::string& session_id);
  bool IsRealtimePlay(const std::string& session_id);
  bool HasSession(const std::string& session_id);
  void UpdateTimeoutInfoFromConfig();

  TTSManagerDelegate* delegate_ = nullptr;
  std::shared_ptr<av::ITTSHandler> tts_handler_;
  // Main looper only.
  std::string voice_type_;
  uint32_t voice_source_ = 0;
  std::string accept_codecs_;
  // Guards the three session tables.
  std::mutex mutex_;
  std::unordered_map<std::string, Session> sessions_;
  std::set<std::string> started_;
  std::set<std::string> pending_;
  std::atomic<bool> initialized_{false};
};

}  // namespace kevda
