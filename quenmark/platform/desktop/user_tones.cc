/*
 * Keeps one agent's speech tone current: a login notification or a direct call starts a fetch, and
 * SetTone stores what comes back or what a caller chose. The process-wide slots hold the two
 * installed functions and outlive the holders, while a holder keeps its tone, agent id and job
 * scope under its own mutex. A sign-in goes from the subscribed listener through OnLoginStatus to
 * the main looper and RequestTonesInfo, which registers a cancellable job before it calls the
 * fetcher. Prepare has to come first, because without a scope neither a subscription nor a fetch
 * is made.
 */
#include "quenmark/platform/desktop/user_tones.h"

#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model_provider.h"
#include "kevda/framework/mvvm/type_model.h"
#include "quenmark/module_runtime/app_module_runtime.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv {

namespace {

constexpr std::string_view kAgentDetailModel = "kAgentDetail";

struct Slots {
  std::mutex mutex;
  UserTones::LoginSubscriber login_subscriber;
  UserTones::ToneFetcher tone_fetcher;
};

Slots& GetSlots() {
  static Slots* const slots = new Slots();  // used until process exit
  return *slots;
}

// Orders making and ending the instance; the pointer is atomic as well because some readers load
// it without this lock.
std::mutex g_instance_mutex;
std::atomic<UserTones*> g_instance{nullptr};

// One fetch as the holder's scope sees it: ending the scope cancels it.
class ToneFetchJob : public kevda::BaseAsyncJob {
 public:
  explicit ToneFetchJob(std::shared_ptr<base::CancellationToken> token)
      : token_(std::move(token)) {}
  void Cancel() override { token_->Cancel(); }

 private:
  std::shared_ptr<base::CancellationToken> token_;
};

}  // namespace

// The first load spares the lock once a holder exists; the second, under the lock, keeps two
// racing first callers from making two holders.
UserTones* UserTones::GetInstance() {
  if (UserTones* made = g_instance.load(std::memory_order_acquire))
    return made;
  UserTones* holder;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    holder = g_instance.load(std::memory_order_relaxed);
    if (holder)
      return holder;
    // Lives until process exit: view models keep the pointer.
    holder = new UserTones(GetAppModuleRuntime());
    g_instance.store(holder, std::memory_order_release);
  }
  // Runs after the lock is released, so the installed subscriber is not called with
  // g_instance_mutex held.
  holder->Prepare();
  return holder;
}

void UserTones::EndInstance() {
  UserTones* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    // Taken out of g_instance before the delete, so a later GetInstance makes a new holder. With
    // no instance, delete gets null and does nothing.
    old = g_instance.exchange(nullptr, std::memory_order_acq_rel);
  }
  delete old;
}

void UserTones::SetLoginSubscriber(LoginSubscriber subscriber) {
  {
    Slots& slots = GetSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    slots.login_subscriber = std::move(subscriber);
  }
  // The slot lock is released by now, as SubscribeOnce takes it again and std::mutex is not
  // recursive.
  if (UserTones* holder = g_instance.load(std::memory_order_acquire))
    holder->SubscribeOnce();
}

void UserTones::SetToneFetcher(ToneFetcher fetcher) {
  Slots& slots = GetSlots();
  std::lock_guard<std::mutex> lock(slots.mutex);
  slots.tone_fetcher = std::move(fetcher);
}

UserTones::UserTones(AppModuleRuntime* runtime)
    : runtime_(runtime), alive_(std::make_shared<UserTones*>(this)) {}

UserTones::~UserTones() {
  std::shared_ptr<kevda::AsyncScope> scope;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out so that the scope ends without mutex_ held: cancelling runs the jobs' code, and
    // the fetch callback locks mutex_ too.
    scope = std::move(scope_);
  }
  scope.reset();  // cancels pending fetches
}

void UserTones::Prepare() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An existing scope marks the holder as prepared; replacing it would end the fetches already
    // pending in it.
    if (scope_)
      return;
    scope_ = std::make_shared<kevda::AsyncScope>();
  }
  SubscribeOnce();
}

void UserTones::SubscribeOnce() {
  LoginSubscriber subscriber;
  {
    Slots& slots = GetSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    // Copied so that it can be called with no lock held and stays callable if the slot is replaced
    // meanwhile.
    subscriber = slots.login_subscriber;
  }
  if (!subscriber)
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scope_ || subscribed_)
      return;
    // Set before the call and under the lock, so Prepare and SetLoginSubscriber on two threads
    // cannot both subscribe.
    subscribed_ = true;
  }
  std::weak_ptr<UserTones*> alive = alive_;
  subscriber(kLoginListenerName, [alive](int status, std::string_view) {
    if (std::shared_ptr<UserTones*> holder = alive.lock())
      (*holder)->OnLoginStatus(status);
  });
}

void UserTones::OnLoginStatus(int status) {
  switch (status) {
    case 1: {
      logged_in_.store(true);
      // Sign-ins arrive on the host's thread; the models live on kevda's
      // main looper.
      std::weak_ptr<UserTones*> alive = alive_;
      PostToMainLooper(FROM_HERE, [alive] {
        if (std::shared_ptr<UserTones*> holder = alive.lock())
          (*holder)->RequestTonesInfo();
      });
      break;
    }
    case 2:
      logged_in_.store(false);
      break;
    default:
      break;
  }
}

void UserTones::RequestTonesInfo() {
  std::string agent_id = this->agent_id();
  if (agent_id.empty())
    return;
  kevda::ModelProvider* provider =
      runtime_ ? runtime_->GetTypeModelProvider() : nullptr;
  if (!provider) {
    KLOG(3) << "[user tones] no type models: tone not fetched";
    return;
  }
  // An unknown or unbuilt model is logged by the provider.
  auto* model =
      dynamic_cast<kevda::TypeModel*>(provider->ModelOf(kAgentDetailModel));
  if (!model)
    return;
  ToneFetcher fetcher;
  {
    Slots& slots = GetSlots();
    std::lock_guard<std::mutex> lock(slots.mutex);
    fetcher = slots.tone_fetcher;
  }
  if (!fetcher) {
    KLOG(4)
        << "[user tones] agent detail cannot be fetched yet: tone not fetched";
    return;
  }

  auto token = base::CancellationToken::Create();
  auto job = std::make_shared<ToneFetchJob>(token);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!scope_)
      return;  // not prepared: nothing would end the fetch
    // Added before the fetch starts, so a callback that comes at once finds the job to remove.
    scope_->AddJob(job);
  }
  std::weak_ptr<UserTones*> alive = alive_;
  std::weak_ptr<ToneFetchJob> weak_job = job;
  // Outside the lock: a model may answer at once.
  fetcher(
      model, agent_id,
      [alive, token, weak_job](Tone tone) {
        if (token->IsCancelled())
          return;
        std::shared_ptr<UserTones*> holder = alive.lock();
        if (!holder)
          return;
        UserTones* self = *holder;
        // An empty id leaves id and source as they were: with "a" and 2 stored, a result of "" and
        // 9 changes neither.
        if (!tone.tone_id.empty())
          self->SetTone(std::move(tone.tone_id), tone.source);
        // Locked only now, since SetTone takes the same mutex itself.
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (std::shared_ptr<ToneFetchJob> done = weak_job.lock();
            done && self->scope_)
          self->scope_->RemoveJob(done.get());
      },
      token);
}

void UserTones::SetAgentId(std::string agent_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  agent_id_ = std::move(agent_id);
}

std::string UserTones::agent_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return agent_id_;
}

void UserTones::SetTone(std::string tone_id, int32_t source) {
  // Both fields change under one lock, so GetTone cannot pair one tone's id with another's source.
  std::lock_guard<std::mutex> lock(mutex_);
  tone_id_ = std::move(tone_id);
  tone_source_ = source;
}

UserTones::Tone UserTones::GetTone() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return Tone{tone_id_, tone_source_};
}

}  // namespace tv
