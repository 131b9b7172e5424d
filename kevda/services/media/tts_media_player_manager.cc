/*
 * Keeps one audio player and one loader per read-aloud session and carries their events to a
 * delegate. PlayAudio finds or builds the player and only prepares it; the prepared event comes
 * back through a listener to PlayerOnPrepared, which starts playback. The two maps share the
 * session id as key: CreatePlayer and GetOrCreatePlayer fill them for a new session, and
 * RemovePlayer empties both. The number of players drives the progress timer, whose tick passes
 * each playing position to the matching loader. Callbacks that enter the manager go through a weak
 * reference to alive_, so late ones do nothing once the manager is gone.
 */
#include "kevda/services/media/tts_media_player_manager.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda {

namespace tts_media_player_manager_internal {
namespace {

// The one cell that holds the instance: GetInstance fills it, and Release receives a cell as an
// untyped pointer and empties it.
base::ScopeSingletonContext g_tts_media_player_manager_cell;

}  // namespace
}  // namespace tts_media_player_manager_internal

// Uses `this`, so it fits member functions only; the status listener, which must not touch the
// manager, writes its prefix by hand with KLOG.
#define TTS_PLAYER_MANAGER_LOG(level) \
  KLOG(level) << "[tts media play manager] this = " << this << ", "

// The constructor is private, so the instance is made by a lambda written inside this member. The
// unary plus turns that captureless lambda into a plain function pointer.
TTSMediaPlayerManager* TTSMediaPlayerManager::GetInstance() {
  return ScopeSingletonOf<TTSMediaPlayerManager>(
      tts_media_player_manager_internal::g_tts_media_player_manager_cell,
      &TTSMediaPlayerManager::Release,
      +[]() { return new TTSMediaPlayerManager(); });
}

// Takes the instance out of the cell before deleting it. The destructor is private, so the delete
// has to stand in a member.
void TTSMediaPlayerManager::Release(void* cell) {
  delete TakeScopeSingleton<TTSMediaPlayerManager>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

// alive_ owns only a small heap slot holding this pointer, never the manager itself. Its lifetime
// is the signal: weak references to it lock for as long as the manager keeps it.
TTSMediaPlayerManager::TTSMediaPlayerManager()
    : alive_(std::make_shared<TTSMediaPlayerManager*>(this)) {}

TTSMediaPlayerManager::~TTSMediaPlayerManager() {
  TTS_PLAYER_MANAGER_LOG(6) << "dealloc";
  // Goes first, so that an event raised while the timer stops or the players and loaders are
  // released finds its weak reference expired and does not enter a half-destroyed manager.
  alive_.reset();
  StopProgressTimer();
  players_.clear();
  loaders_.clear();
}

void TTSMediaPlayerManager::SetDelegate(
    std::weak_ptr<ITTSMediaPlayerManagerDelegate> delegate) {
  CHECK_ON_LOOPER(checker_, "SetDelegate");
  delegate_ = std::move(delegate);
}

bool TTSMediaPlayerManager::PlayAudio(const std::string& session_id,
                                      float speed,
                                      bool is_local_file) {
  CHECK_ON_LOOPER(checker_, "PlayAudio");
  std::shared_ptr<AudioPlayer> player =
      GetOrCreatePlayer(session_id, speed, is_local_file);
  if (!player)
    return false;
  TTS_PLAYER_MANAGER_LOG(6)
      << "play audio, session_id = " << session_id << ", speed = " << speed
      << ", is_local_file = " << is_local_file;
  // Start is not called here; PlayerOnPrepared does that when the prepared event arrives.
  // CreatePlayer has set the listeners by now, so that event has somewhere to go.
  player->Prepare();
  return true;
}

bool TTSMediaPlayerManager::PausePlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PausePlay");
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  if (player)
    player->Pause();
  TTS_PLAYER_MANAGER_LOG(6) << "pause play, session_id = " << session_id
                            << ", result = " << (player != nullptr);
  return player != nullptr;
}

bool TTSMediaPlayerManager::ResumePlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "ResumePlay");
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  if (player)
    player->Start();
  TTS_PLAYER_MANAGER_LOG(6) << "resume play, session_id = " << session_id
                            << ", result = " << (player != nullptr);
  return player != nullptr;
}

bool TTSMediaPlayerManager::StopPlay(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "StopPlay");
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  const bool result = player != nullptr;
  if (player) {
    player->Stop();
    // The player's stop runs as a main-looper task of its own: the player
    // must outlive it, so the last reference goes on a later turn, never
    // inside this call.
    if (auto main = base::threading::LooperThread::MainLooper())
      main->PostTask(FROM_HERE, [player] {});
  }
  TTS_PLAYER_MANAGER_LOG(6)
      << "stop play, session_id = " << session_id << ", result = " << result;
  // Harmless for a session without a player, since both lookups then find nothing. The result was
  // fixed before this, because RemovePlayer returns true either way.
  RemovePlayer(session_id);
  return result;
}

bool TTSMediaPlayerManager::UpdateSpeed(const std::string& session_id,
                                        double speed) {
  CHECK_ON_LOOPER(checker_, "UpdateSpeed");
  // A speed past float's range would not survive the conversion; the
  // players play at 0.5 to 2.0 whatever they are given.
  if (!std::isfinite(speed)) {
    TTS_PLAYER_MANAGER_LOG(3) << "update speed refused, speed = " << speed;
    return false;
  }
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  if (player)
    player->SetSpeed(static_cast<float>(std::clamp(speed, 0.5, 2.0)));
  TTS_PLAYER_MANAGER_LOG(6)
      << "update speed, speed = " << speed << ", session_id = " << session_id
      << ", result = " << (player != nullptr);
  return player != nullptr;
}

// Moves both entries into locals, erases them and settles the timer. The locals release their
// references only on return, so a destructor that calls back finds the session already gone from
// both maps. Another holder, such as the task posted by StopPlay, can still keep the player alive.
bool TTSMediaPlayerManager::RemovePlayer(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "RemovePlayer");
  TTS_PLAYER_MANAGER_LOG(6) << "remove player, session_id = " << session_id;
  // Taken out first and dropped last: a player or loader that goes here may
  // call back into the manager from its destructor.
  std::shared_ptr<AudioPlayer> player;
  std::shared_ptr<ResourceLoader> loader;
  if (auto it = players_.find(session_id); it != players_.end()) {
    player = std::move(it->second);
    players_.erase(it);
  }
  if (auto it = loaders_.find(session_id); it != loaders_.end()) {
    loader = std::move(it->second);
    loaders_.erase(it);
  }
  if (players_.empty())
    StopProgressTimer();
  return true;
}

// Returns a shared reference by value, so a caller's player stays valid even if the session is
// removed while the caller is using it.
std::shared_ptr<AudioPlayer> TTSMediaPlayerManager::GetPlayer(
    const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "GetPlayer");
  auto it = players_.find(session_id);
  return it == players_.end() ? nullptr : it->second;
}

// A result of 0 does not tell a missing session from a player still at its beginning.
int64_t TTSMediaPlayerManager::GetCurrentPosition(
    const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "GetCurrentPosition");
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  return player ? player->GetCurrentPosition() : 0;
}

std::shared_ptr<ResourceLoader> TTSMediaPlayerManager::GetResourceLoader(
    const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "GetResourceLoader");
  auto it = loaders_.find(session_id);
  return it == loaders_.end() ? nullptr : it->second;
}

bool TTSMediaPlayerManager::IsProgressTimerRunning() const {
  CHECK_ON_LOOPER(checker_, "IsProgressTimerRunning");
  return progress_timer_ && progress_timer_->IsRunning();
}

void TTSMediaPlayerManager::PlayerOnPrepared(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PlayerOnPrepared");
  if (auto delegate = delegate_.lock())
    delegate->PlayerOnPrepared(session_id);
  // Looked up after the delegate: it may have stopped the session.
  std::shared_ptr<AudioPlayer> player = GetPlayer(session_id);
  if (player)
    player->Start();
  TTS_PLAYER_MANAGER_LOG(6) << "player on prepared, session_id = " << session_id
                            << ", get player result = " << (player != nullptr);
}

// The session stays in both maps after completion, and the tick goes on until StopPlay or
// RemovePlayer is called. The figures are logged before the delegate runs, since it may remove the
// player; the delegate is told even when no player is found.
void TTSMediaPlayerManager::PlayerOnCompletion(const std::string& session_id) {
  CHECK_ON_LOOPER(checker_, "PlayerOnCompletion");
  if (std::shared_ptr<AudioPlayer> player = GetPlayer(session_id)) {
    const int64_t current_ms = player->GetCurrentPosition();
    const int64_t duration_ms = player->GetDuration();
    const uint64_t file_time_length =
        TTSFileManager::GetInstance()->GetCurrentTimeLength(session_id);
    TTS_PLAYER_MANAGER_LOG(6)
        << "player on completion, session_id = " << session_id
        << ", current_ms = " << current_ms << ", duration_ms = " << duration_ms
        << ", file_time_length = " << file_time_length;
  }
  if (auto delegate = delegate_.lock())
    delegate->PlayerOnCompletion(session_id);
}

// Passes the error on and leaves the session in place; a later PlayAudio would therefore find the
// same player unless the session is removed first.
void TTSMediaPlayerManager::PlayerOnError(const std::string& session_id,
                                          const AudioPlayer::Error& error) {
  CHECK_ON_LOOPER(checker_, "PlayerOnError");
  TTS_PLAYER_MANAGER_LOG(6)
      << "player on error, session_id = " << session_id
      << ", code = " << error.code << ", message = " << error.message;
  if (auto delegate = delegate_.lock())
    delegate->PlayerOnError(session_id, error.code, error.message);
}

std::shared_ptr<AudioPlayer> TTSMediaPlayerManager::GetOrCreatePlayer(
    const std::string& session_id,
    float speed,
    bool is_local_file) {
  if (std::shared_ptr<AudioPlayer> player = GetPlayer(session_id))
    return player;
  std::shared_ptr<AudioPlayer> player =
      CreatePlayer(session_id, speed, is_local_file);
  TTS_PLAYER_MANAGER_LOG(6)
      << "get or create player, session_id = " << session_id
      << ", speed = " << speed << ", is_local_file = " << is_local_file;
  if (player) {
    players_[session_id] = player;
    // A known session returned earlier, so this insertion always adds an entry, and a size of 1
    // means the map was empty. With sessions A then B, A starts the timer and B, at size 2, leaves
    // it running; it stops when both are removed.
    if (players_.size() == 1)
      StartProgressTimer();
  }
  return player;
}

// Each failure returns null before loaders_ is touched, so a failed attempt leaves no loader
// behind and the next PlayAudio tries again from the start.
std::shared_ptr<AudioPlayer> TTSMediaPlayerManager::CreatePlayer(
    const std::string& session_id,
    float speed,
    bool is_local_file) {
  MediaPlayerService* service = QueryMediaPlayerService();
  if (!service)
    return nullptr;
  std::shared_ptr<AudioPlayer> player = service->CreateAudioPlayer();
  if (!player)
    return nullptr;
  const std::string uri = TTSFileManager::GetInstance()->GetURI(session_id);
  TTS_PLAYER_MANAGER_LOG(6)
      << "create audio player, session_id = " << session_id
      << ", speed = " << speed << ", is_local_file = " << is_local_file
      << ", uri = " << uri;
  // A session without a cache file has nothing to play, and a player on an
  // empty source never prepares: the caller would wait for it forever.
  if (uri.empty()) {
    TTS_PLAYER_MANAGER_LOG(3)
        << "create audio player failed! no file, session_id = " << session_id;
    return nullptr;
  }

  auto source = std::make_unique<UriMediaDataSource>(uri);
  std::shared_ptr<ResourceLoader> loader = CreateResourceLoader(session_id);
  source->SetResourceLoader(loader);
  // Moved only after the source was given the loader; the other way round the source would get
  // null. The map entry is what OnProgressTick uses to reach the same loader.
  loaders_[session_id] = std::move(loader);
  player->SetDataSource(std::move(source));

  // The listeners capture the session id by value, because the parameter is a reference that ends
  // with this call. They look the player up by id instead of holding it, which would make the
  // player own itself through its listener.
  std::weak_ptr<TTSMediaPlayerManager*> weak = alive_;
  player->SetOnErrorListener(
      [weak, session_id](const AudioPlayer::Error& error) {
        if (auto alive = weak.lock())
          (*alive)->PlayerOnError(session_id, error);
      });
  player->SetOnCompletionListener([weak, session_id] {
    if (auto alive = weak.lock())
      (*alive)->PlayerOnCompletion(session_id);
  });
  player->SetOnPreparedListener([weak, session_id] {
    if (auto alive = weak.lock())
      (*alive)->PlayerOnPrepared(session_id);
  });
  // Also called on the player's decode thread: it only logs, and the
  // manager's address is only printed.
  const void* self = this;
  player->SetOnStatusChangedListener(
      [self, session_id](AudioPlayer::Status status) {
        KLOG(6) << "[tts media play manager] this = " << self
                << ", status = " << static_cast<int32_t>(status)
                << ", session = " << session_id;
      });
  player->SetLooping(false);
  player->SetSpeed(speed);
  player->SetVolume(1.0f);
  return player;
}

// Loader events go straight to the delegate without a player lookup, using the id the loader
// supplies. Both the manager and the delegate are locked per event, so either may have gone by
// then.
std::shared_ptr<ResourceLoader> TTSMediaPlayerManager::CreateResourceLoader(
    const std::string& session_id) {
  auto loader = std::make_shared<ResourceLoader>(session_id);
  loader->RegisterFileListener();
  std::weak_ptr<TTSMediaPlayerManager*> weak = alive_;
  loader->SetErrorHandler([weak](const std::string& id, TTSErrorCode code,
                                 const std::string& message) {
    auto alive = weak.lock();
    if (!alive)
      return;
    if (auto delegate = (*alive)->delegate_.lock())
      delegate->PlayerResourceLoaderError(id, code, message);
  });
  return loader;
}

void TTSMediaPlayerManager::StartProgressTimer() {
  // A timer of a main looper that has gone (the manager outlives it in
  // tests) starts no more: it is made anew on the current one.
  if (progress_timer_ &&
      progress_timer_->Start(kProgressPeriodMs, /*repeat=*/true)) {
    return;
  }
  std::weak_ptr<TTSMediaPlayerManager*> weak = alive_;
  progress_timer_ = base::threading::CreateTimer(
      base::threading::LooperThread::MainLooper(),
      [weak] {
        // A tick can come due after the manager was destroyed, hence the check before entering it.
        if (auto alive = weak.lock())
          (*alive)->OnProgressTick();
      },
      FROM_HERE);
  if (!progress_timer_->Start(kProgressPeriodMs, /*repeat=*/true))
    TTS_PLAYER_MANAGER_LOG(1) << "start progress timer failed! no main looper";
}

// Does nothing without a timer, so RemovePlayer and the destructor may call it freely. Dropping
// the object as well makes the next first player build a timer on the main looper of that moment.
void TTSMediaPlayerManager::StopProgressTimer() {
  if (!progress_timer_)
    return;
  progress_timer_->Stop();
  progress_timer_.reset();
}

void TTSMediaPlayerManager::OnProgressTick() {
  CHECK_ON_LOOPER(checker_, "OnProgressTick");
  // Over a copy: a loader's event reaches the delegate, which may stop a
  // session (and so change both maps) before the walk is done.
  const std::vector<std::pair<std::string, std::shared_ptr<AudioPlayer>>>
      players(players_.begin(), players_.end());
  for (const auto& [session_id, player] : players) {
    // A paused player reports nothing to its loader until it is resumed.
    if (player->GetStatus() == AudioPlayer::kPaused)
      continue;
    const int64_t position = player->GetCurrentPosition();
    const float speed = player->GetSpeed();
    // Looked up in the live map, not in the copy. If the update for session A makes the delegate
    // stop B, the copy still keeps B's player alive, but B's loader is no longer found and B is
    // skipped. Position 0 is skipped too, as nothing has been played yet.
    std::shared_ptr<ResourceLoader> loader = GetResourceLoader(session_id);
    if (loader && position > 0)
      loader->UpdatePlayProgress(speed, position);
  }
}

#undef TTS_PLAYER_MANAGER_LOG

}  // namespace kevda
