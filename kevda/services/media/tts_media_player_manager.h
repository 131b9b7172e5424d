// The players of the read-aloud sessions.
//
// Each session (by its id) has at most one audio player of the media player
// service, fed by a ResourceLoader that reads the session's cache file while
// it still grows. The manager passes the players' and loaders' events on to
// its delegate (the session manager) and, every 100 ms while any player
// exists, tells each loader how far its player has played, so that a player
// that runs out of audio is held until enough is buffered again.
//
// Threads. Everything here runs on kevda's main looper, where the players
// call their listeners too; the entry points check it. The loaders' reads
// run on the players' decode threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/threading/looper_checker.h"
#include "base/threading/timer.h"
#include "kevda/platform/desktop/av/linux/audio_player.h"
#include "kevda/services/media/resource_loader.h"

namespace kevda {

class ITTSMediaPlayerManagerDelegate {
 public:
  virtual ~ITTSMediaPlayerManagerDelegate() = default;
  virtual void PlayerOnCompletion(const std::string& session_id) = 0;
  virtual void PlayerOnPrepared(const std::string& session_id) = 0;
  virtual void PlayerOnError(const std::string& session_id,
                             int32_t code,
                             const std::string& message) = 0;
  // The loader's events: kTTSResourceLoaderLackStart, ...LackStop and
  // ...LackTimeout.
  virtual void PlayerResourceLoaderError(const std::string& session_id,
                                         TTSErrorCode code,
                                         const std::string& message) = 0;
};

class TTSMediaPlayerManager {
 public:
  // The period of the progress tick.
  static constexpr uint64_t kProgressPeriodMs = 100;

  // Made by the first call; destroyed when the base library's singleton
  // scope ends.
  static TTSMediaPlayerManager* GetInstance();

  TTSMediaPlayerManager(const TTSMediaPlayerManager&) = delete;
  TTSMediaPlayerManager& operator=(const TTSMediaPlayerManager&) = delete;

  // Held weakly: the events of a delegate that has gone are dropped, so a
  // manager going after a newer one was set never takes the newer one's
  // events away, and none can reach a destroyed one. Empty drops them.
  void SetDelegate(std::weak_ptr<ITTSMediaPlayerManagerDelegate> delegate);

  // Gets the session's player, making it when there is none (then with
  // `speed`; an existing player keeps its own), and prepares it; it starts
  // once prepared. false when no player could be made.
  bool PlayAudio(const std::string& session_id,
                 float speed,
                 bool is_local_file);
  // false for a session without a player.
  bool PausePlay(const std::string& session_id);
  bool ResumePlay(const std::string& session_id);
  // Stops the session's player and forgets it and its loader; the player
  // itself is released on a later turn of the main looper. false when the
  // session had no player.
  bool StopPlay(const std::string& session_id);
  bool UpdateSpeed(const std::string& session_id, double speed);
  // Forgets the session's player and loader. Always true.
  bool RemovePlayer(const std::string& session_id);
  // Null when the session has none.
  std::shared_ptr<AudioPlayer> GetPlayer(const std::string& session_id);
  // Milliseconds; 0 without a player.
  int64_t GetCurrentPosition(const std::string& session_id);

  // The players' listeners.
  void PlayerOnPrepared(const std::string& session_id);
  void PlayerOnCompletion(const std::string& session_id);
  void PlayerOnError(const std::string& session_id,
                     const AudioPlayer::Error& error);

  // The session's loader, null when it has none (for tests and the quality
  // report).
  std::shared_ptr<ResourceLoader> GetResourceLoader(
      const std::string& session_id);
  // Whether the progress tick is armed.
  bool IsProgressTimerRunning() const;

 private:
  TTSMediaPlayerManager();
  ~TTSMediaPlayerManager();
  static void Release(void* cell);

  std::shared_ptr<AudioPlayer> GetOrCreatePlayer(const std::string& session_id,
                                                 float speed,
                                                 bool is_local_file);
  std::shared_ptr<AudioPlayer> CreatePlayer(const std::string& session_id,
                                            float speed,
                                            bool is_local_file);
  std::shared_ptr<ResourceLoader> CreateResourceLoader(
      const std::string& session_id);
  void StartProgressTimer();
  void StopProgressTimer();
  void OnProgressTick();

  base::threading::LooperChecker checker_{"TTSMediaPlayerManager"};
  std::unordered_map<std::string, std::shared_ptr<AudioPlayer>> players_;
  std::unordered_map<std::string, std::shared_ptr<ResourceLoader>> loaders_;
  // Made on the main looper each time the first player comes, dropped with
  // the last: the manager outlives a main looper in tests.
  std::shared_ptr<base::threading::Timer> progress_timer_;
  std::weak_ptr<ITTSMediaPlayerManagerDelegate> delegate_;
  // The players' listeners and the loaders' handlers hold it weakly and do
  // nothing once the manager is gone.
  std::shared_ptr<TTSMediaPlayerManager*> alive_;
};

}  // namespace kevda
