// The signed-in user's current speech tone for one agent. On each sign-in
// with an agent known, and whenever the call pages ask, the holder fetches
// that agent's detail from the agent-detail type model ("kAgentDetail") and
// keeps the tone found there; the call, audio and tone-selector view models
// read it and store the user's own choice through SetTone.
//
// Thread-safe: login notifications, view models and fetch results may come
// on different threads. The agent-detail model is called on the thread that
// asks (the login notification's or the view model's).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace base {
class CancellationToken;
}  // namespace base

namespace kevda {
class AsyncScope;
class TypeModel;
}  // namespace kevda

namespace tv {

class AppModuleRuntime;

class UserTones {
 public:
  struct Tone {
    std::string tone_id;
    int32_t source = 0;
  };

  // 1 logged in, 2 logged out, 3 unauthenticated.
  using LoginListener =
      std::function<void(int status, std::string_view user_id)>;
  // Subscribes a named listener to the platform configuration store's
  // login-status changes.
  using LoginSubscriber =
      std::function<void(std::string_view name, LoginListener listener)>;
  // Starts FetchUserAgentDetail of `agent_detail` for `agent_id` and calls
  // `done` once with the tone of the fetched detail (empty id when it has
  // none or the fetch failed); not after `token` is cancelled.
  using ToneFetcher =
      std::function<void(kevda::TypeModel* agent_detail,
                         const std::string& agent_id,
                         std::function<void(Tone)> done,
                         std::shared_ptr<base::CancellationToken> token)>;

  // The name under which the holder listens to login-status changes.
  static constexpr char kLoginListenerName[] = "user_tones_callback";

  // The process-wide holder over GetAppModuleRuntime(), made and prepared on
  // first call and kept until process exit.
  static UserTones* GetInstance();

  // Installed by the library's start-up: how holders subscribe to
  // login-status changes. A holder prepared before it is installed
  // subscribes when it is.
  static void SetLoginSubscriber(LoginSubscriber subscriber);
  // Installed by the subsystem that builds the agent-detail model: how its
  // FetchUserAgentDetail is started. Until then fetches are logged and
  // skipped.
  static void SetToneFetcher(ToneFetcher fetcher);

  // Tests make their own holders; the process uses GetInstance.
  explicit UserTones(AppModuleRuntime* runtime);
  UserTones(const UserTones&) = delete;
  UserTones& operator=(const UserTones&) = delete;
  // Ends pending fetches; their results are dropped.
  ~UserTones();

  // Makes the job scope and subscribes to login-status changes; once only.
  void Prepare();

  // What the login-status listener does: 1 sets the logged-in flag and
  // fetches, 2 clears it, anything else changes nothing.
  void OnLoginStatus(int status);

  // Asks the agent-detail model for the current agent's tone; nothing when
  // no agent is known, the model is not there or cannot be asked. Earlier
  // fetches go on; results overwrite the tone in arrival order, except
  // those without a tone, which leave it as it is.
  void RequestTonesInfo();

  void SetAgentId(std::string agent_id);
  std::string agent_id() const;
  bool logged_in() const { return logged_in_.load(); }

  void SetTone(std::string tone_id, int32_t source);
  Tone GetTone() const;

 private:
  friend class UserTonesTestPeer;
  // Ends the process-wide holder, so that the next GetInstance makes and
  // prepares a new one over the module runtime of that time. Call when
  // nothing uses the old one's pointer any more.
  static void EndInstance();

  // Subscribes the login listener once, when a subscriber is installed.
  void SubscribeOnce();

  AppModuleRuntime* const runtime_;
  mutable std::mutex mutex_;  // guards everything below but logged_in_
  std::shared_ptr<kevda::AsyncScope> scope_;
  bool subscribed_ = false;
  std::string agent_id_;
  std::string tone_id_;
  int32_t tone_source_ = 0;
  std::atomic<bool> logged_in_{false};
  // Lets fetch results tell whether the holder still exists.
  std::shared_ptr<UserTones*> alive_;
};

}  // namespace tv
