/*
 * Links client channels, known by name, to process-wide implementations: calls go down, answers
 * and events come back. An asynchronous call is kept under one id in two places, the callback in
 * the channel and the implementation's token in a registry; the answer or the cancellation,
 * whichever comes first, settles the call, and the other finds nothing to do. Subscriptions take
 * ids from the same counter, and the implementation stores for each id a firer that leads back to
 * the channel. These firers and answers hold the channel weakly, so they may outlive it. The
 * registry has a lock; the maps of channels, provider and implementations have none.
 */
#include "kevda/framework/mvvm/platform_channel.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"

namespace kevda {

namespace {

// One counter for every invoke id and subscription id of the process; 0
// means "none".
std::atomic<int64_t> g_next_id{1};

// Uniqueness is all that matters, not the order of other memory accesses, so relaxed is enough.
int64_t NextId() {
  return g_next_id.fetch_add(1, std::memory_order_relaxed);
}

// The asynchronous invocations whose implementation is working on them, by
// invoke id. An entry is made just before the implementation is asked and
// leaves when the answer is taken or the call is cancelled.
class RunningInvocations {
 public:
  static RunningInvocations& Get() {
    static auto* registry = new RunningInvocations();
    return *registry;
  }

  // Must come before the implementation is asked: it may answer inside that very call, and without
  // an entry TakeForAnswer would refuse the answer and the callback would never run.
  void Start(int64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[id] = Entry{};
  }

  // After the implementation took the call: keeps its token for a later
  // cancellation, or cancels it at once when the caller cancelled meanwhile.
  void Started(int64_t id, std::shared_ptr<base::CancellationToken> token) {
    // Carries the token out of the locked block, since its cancel function may call back into this
    // registry and one thread cannot lock mu_ twice.
    std::shared_ptr<base::CancellationToken> cancel_now;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = entries_.find(id);
      if (found == entries_.end())
        return;  // answered already
      if (found->second.cancel_requested) {
        cancel_now = std::move(token);
        entries_.erase(found);
      } else {
        // From now on Cancel can act itself. The token may be null, in which case a cancellation
        // merely drops the entry and with it the later answer.
        found->second.starting = false;
        found->second.token = std::move(token);
      }
    }
    if (cancel_now)
      cancel_now->Cancel();
  }

  // True when the answer of `id` is to be delivered; it then leaves.
  bool TakeForAnswer(int64_t id) {
    // Check and removal happen under one lock, so of two answers to the same id just one gets
    // true. An entry marked for cancellation stays in place, because Started still needs it to
    // cancel the token.
    std::lock_guard<std::mutex> lock(mu_);
    auto found = entries_.find(id);
    if (found == entries_.end() || found->second.cancel_requested)
      return false;
    entries_.erase(found);
    return true;
  }

  void Cancel(int64_t id) {
    std::shared_ptr<base::CancellationToken> token;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto found = entries_.find(id);
      if (found == entries_.end())
        return;
      if (found->second.starting) {
        // The implementation has not handed back its token yet; Started
        // cancels it.
        found->second.cancel_requested = true;
        return;
      }
      token = std::move(found->second.token);
      entries_.erase(found);
    }
    // Outside the lock: the cancel function may answer or start calls.
    if (token)
      token->Cancel();
  }

 private:
  struct Entry {
    std::shared_ptr<base::CancellationToken> token;
    bool starting = true;
    bool cancel_requested = false;
  };

  std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
};

}  // namespace

// --- PlatformChannelImplBase
// --------------------------------------------------

PlatformChannelImplBase::PlatformChannelImplBase() = default;
// The copy starts with a fresh shared-ownership base, as no shared_ptr owns it yet, but takes over
// the firer records, whose tokens it then shares with the source.
PlatformChannelImplBase::PlatformChannelImplBase(
    const PlatformChannelImplBase& other)
    : std::enable_shared_from_this<PlatformChannelImplBase>(),
      firers_(other.firers_) {}
PlatformChannelImplBase& PlatformChannelImplBase::operator=(
    const PlatformChannelImplBase& other) {
  firers_ = other.firers_;
  return *this;
}
PlatformChannelImplBase::~PlatformChannelImplBase() = default;

void PlatformChannelImplBase::OnUnsubscribe(int64_t /*subscription_id*/) {}

std::shared_ptr<base::CancellationToken> PlatformChannelImplBase::OnCancel(
    std::function<void()> on_cancel) {
  auto token = base::CancellationToken::Create();
  if (on_cancel)
    token->RegisterCancelCallback(std::move(on_cancel));
  return token;
}

// Subscription id 0 means every firer of the event. With ids 4 and 7 on event 3, id 0 reaches both
// and id 7 the second alone. A firer removed during delivery still runs from its copy, but a
// channel that ended the subscription then finds no subscriber for it.
void PlatformChannelImplBase::FireEvent(int event_id,
                                        TypedEvent&& event,
                                        int64_t subscription_id) {
  auto found = firers_.find(event_id);
  if (found == firers_.end())
    return;
  // Copied first: a subscriber may end its subscription (and so remove a
  // firer) while the event is delivered.
  std::vector<std::pair<int64_t, EventFirer>> targets;
  for (const EventFirerRecord& record : found->second) {
    if (subscription_id == 0 || record.id == subscription_id)
      targets.emplace_back(record.id, record.firer);
  }
  for (const auto& [id, firer] : targets) {
    if (firer)
      firer(event_id, id, event);
  }
}

void PlatformChannelImplBase::SetEventFirer(
    int64_t subscription_id,
    int event_id,
    EventFirer firer,
    std::shared_ptr<base::CancellationToken> token) {
  firers_[event_id].push_back(
      EventFirerRecord{subscription_id, std::move(token), std::move(firer)});
}

void PlatformChannelImplBase::RemoveEventFirer(int64_t subscription_id) {
  for (auto entry = firers_.begin(); entry != firers_.end(); ++entry) {
    auto& records = entry->second;
    for (auto record = records.begin(); record != records.end(); ++record) {
      if (record->id != subscription_id)
        continue;
      // Erasing the record, and perhaps its whole list, invalidates the iterators of this walk,
      // hence the return below; ids are unique, so no second match is missed.
      EventFirerRecord removed = std::move(*record);
      records.erase(record);
      if (records.empty())
        firers_.erase(entry);
      // Last, with the record gone: the cancel function may reach back here.
      if (removed.token)
        removed.token->Cancel();
      return;
    }
  }
}

// --- PlatformChannelProvider
// --------------------------------------------------

PlatformChannelProvider* PlatformChannelProvider::GetInstance() {
  // Never destroyed: client channels owned by other process-wide objects
  // may still end their subscriptions through it at exit.
  static auto* instance = new PlatformChannelProvider();
  return instance;
}

PlatformChannelProvider::PlatformChannelProvider() = default;
PlatformChannelProvider::PlatformChannelProvider(
    const PlatformChannelProvider&) = default;
PlatformChannelProvider::PlatformChannelProvider(PlatformChannelProvider&&) =
    default;
PlatformChannelProvider& PlatformChannelProvider::operator=(
    const PlatformChannelProvider&) = default;
PlatformChannelProvider& PlatformChannelProvider::operator=(
    PlatformChannelProvider&&) = default;
PlatformChannelProvider::~PlatformChannelProvider() = default;

// Replaces the factories but not the channels already made, which keep being returned. A lookup
// that found no factory stored nothing, so it can succeed after this call.
void PlatformChannelProvider::Init(FactoryMap&& factories) {
  factories_ = std::move(factories);
}

PlatformChannelImplBase* PlatformChannelProvider::PlatformChannelOf(
    std::string_view name) {
  std::string key(name);
  auto found = channels_.find(key);
  if (found != channels_.end())
    return found->second.get();
  auto factory = factories_.find(name);
  if (factory == factories_.end() || !factory->second)
    return nullptr;
  std::shared_ptr<PlatformChannelImplBase> channel = factory->second();
  if (!channel)
    return nullptr;
  PlatformChannelImplBase* raw = channel.get();
  channels_.emplace(std::move(key), std::move(channel));
  return raw;
}

// --- PlatformChannel
// ----------------------------------------------------------

PlatformChannel::PlatformChannel(std::string_view name)
    : name_(name), alive_(std::make_shared<PlatformChannel*>(this)) {}

// Pending calls end without their callbacks being run. Each map is emptied before the
// implementation is told of its entries, since that runs foreign code.
PlatformChannel::~PlatformChannel() {
  // Nothing held by tokens or implementations reaches this channel from now
  // on.
  alive_.reset();
  // Only this channel's own invocations end here; other channels' calls are
  // theirs to end.
  auto invocations = std::move(invocations_);
  invocations_.clear();
  for (const auto& [invoke_id, invocation] : invocations)
    RunningInvocations::Get().Cancel(invoke_id);
  auto subscriptions = std::move(subscriptions_);
  subscriptions_.clear();
  for (const auto& [event_id, entry] : subscriptions) {
    if (entry.shared_id != 0)
      PerformUnsubscribe(entry.shared_id);
    for (const ChannelSubscriber& subscriber : entry.subscribers) {
      if (subscriber.own_id != 0)
        PerformUnsubscribe(subscriber.own_id);
    }
  }
}

// Looked up for each use and not stored, so a channel built before the provider has its factories
// still finds its implementation later.
PlatformChannelImplBase* PlatformChannel::Implementation() const {
  return PlatformChannelProvider::GetInstance()->PlatformChannelOf(name_);
}

GenericError PlatformChannel::NotImplementedError() const {
  GenericError error;
  error.code = GenericError::kNotImplemented;
  error.detail_code = 0;
  error.message = "no implementation of platform channel " + name_;
  return error;
}

MethodResult PlatformChannel::InvokeMethod(
    const ViewContext& context,
    int method,
    std::unique_ptr<TypedActionArgs> args) {
  PlatformChannelImplBase* implementation = Implementation();
  if (!implementation) {
    // Code 0 would read as success to a caller that checks the code.
    GenericError error = NotImplementedError();
    PrintInvokeMethodError(method, error);
    return MethodResult(std::move(error));
  }
  return implementation->OnInvokeMethod(context, method, std::move(args));
}

void PlatformChannel::InvokeMethodAsync(
    const ViewContext& context,
    int method,
    std::unique_ptr<TypedActionArgs> args,
    MethodResultFunction callback,
    std::shared_ptr<base::CancellationToken> token) {
  // The callback is filed before the token or the implementation is touched, as either may finish
  // the call at once. A call ends by its answer, by a cancellation, which drops the callback
  // unrun, or by the lack of an implementation, which runs the callback with an error before this
  // method returns.
  const int64_t invoke_id = NextId();
  invocations_[invoke_id] = PendingInvocation{method, std::move(callback)};
  std::weak_ptr<PlatformChannel*> weak = alive_;
  if (token) {
    token->RegisterCancelCallback([weak, invoke_id] {
      if (auto alive = weak.lock())
        (*alive)->CancelInvokeMethod(invoke_id);
    });
    if (invocations_.count(invoke_id) == 0)
      return;  // the token was cancelled already
  } else {
    KLOG(1) << "no cancellation token: method = " << method
            << ", channel = " << name_;
  }

  PlatformChannelImplBase* implementation = Implementation();
  if (!implementation) {
    // Answered at once, so that the caller does not wait for ever.
    GenericError error = NotImplementedError();
    OnInvokeMethodAsyncResult(invoke_id, nullptr, &error);
    return;
  }

  RunningInvocations::Get().Start(invoke_id);
  MethodResultFunction answer = [weak, invoke_id](
                                    std::unique_ptr<TypedActionResult> result,
                                    GenericError* error) {
    // Not running any more: cancelled, answered before, or its channel gone.
    if (!RunningInvocations::Get().TakeForAnswer(invoke_id))
      return;
    if (auto alive = weak.lock())
      (*alive)->OnInvokeMethodAsyncResult(invoke_id, std::move(result), error);
  };
  std::shared_ptr<base::CancellationToken> work_token =
      implementation->OnInvokeMethodAsync(context, method, std::move(args),
                                          std::move(answer));
  // The implementation may have answered already and the callback may have destroyed this channel,
  // so just locals and the registry are used here. Started then finds no entry and lets the token
  // go uncancelled.
  RunningInvocations::Get().Started(invoke_id, std::move(work_token));
}

void PlatformChannel::OnInvokeMethodAsyncResult(
    int64_t invoke_id,
    std::unique_ptr<TypedActionResult> result,
    GenericError* error) {
  auto found = invocations_.find(invoke_id);
  if (found == invocations_.end()) {
    KLOG(1) << "no callback for invoke id: " << invoke_id
            << ", channel = " << name_;
    return;
  }
  PendingInvocation invocation = std::move(found->second);
  // Removed before the callback runs: it may destroy this channel.
  invocations_.erase(found);
  // Logged ahead of the callback, because the log line reads name_ and the channel may be gone
  // afterwards.
  if (error)
    PrintInvokeMethodError(invocation.method, *error);
  if (invocation.callback)
    invocation.callback(std::move(result), error);
}

void PlatformChannel::CancelInvokeMethod(int64_t invoke_id) {
  auto found = invocations_.find(invoke_id);
  if (found == invocations_.end())
    return;
  KLOG(6) << "method = " << found->second.method << ", channel = " << name_;
  // Keeps the callback alive until the method ends: its destruction may release the channel, and
  // no member is used after that. The entry goes before the registry cancels, so an answer given
  // from the cancel function finds no callback.
  PendingInvocation dropped = std::move(found->second);
  invocations_.erase(found);
  RunningInvocations::Get().Cancel(invoke_id);
}

void PlatformChannel::PrintInvokeMethodError(int method,
                                             const GenericError& error) const {
  KLOG(3) << "error occurs on invoking method " << method << ": PlatformChannel"
          << error.ToString() << " (channel = " << name_ << ")";
}

// Subscribers without args share one platform subscription per event, made for the first of them;
// one with args gets its own, because the args go to the implementation together with the id.
// Tokens 5 and 6 without args and 7 with args thus need two ids: one shared, one in the record of
// 7. An empty callback or a token already on the event is refused before the implementation hears
// of it.
bool PlatformChannel::Subscribe(const ViewContext& context,
                                int event_id,
                                std::unique_ptr<TypedActionArgs> args,
                                uint64_t subscriber_token,
                                EventCallback callback) {
  if (!callback) {
    KLOG(1) << "empty event callback: event_id = " << event_id
            << ", channel = " << name_;
    return false;
  }
  ChannelEventEntry& entry = subscriptions_[event_id];
  for (const ChannelSubscriber& subscriber : entry.subscribers) {
    if (subscriber.token == subscriber_token) {
      KLOG(1) << "event has already subscribed: event_id = " << event_id
              << ", subscriber_token = " << subscriber_token
              << ", channel = " << name_;
      return false;
    }
  }
  entry.subscribers.push_back(ChannelSubscriber{
      subscriber_token, std::make_shared<EventCallback>(std::move(callback)),
      0});
  if (args) {
    const int64_t own_id = NextId();
    // Stored before the implementation is asked, so that an Unsubscribe from within its code sees
    // the id. The entry is not used afterwards.
    entry.subscribers.back().own_id = own_id;
    return PerformSubscribe(context, own_id, event_id, std::move(args));
  }
  if (entry.shared_id == 0) {
    const int64_t shared_id = NextId();
    // Set before the request, so a Subscribe made meanwhile without args joins this subscription
    // instead of asking for a second one.
    entry.shared_id = shared_id;
    const bool made = PerformSubscribe(context, shared_id, event_id, nullptr);
    // Looked up again: the implementation may have fired (and a subscriber
    // reacted) while the subscription was made.
    auto again = subscriptions_.find(event_id);
    if (again != subscriptions_.end() && again->second.shared_id == shared_id)
      again->second.shared_result = made;
    return made;
  }
  return entry.shared_result;
}

// The subscriber's own subscription ends at once, the shared one when the event's last subscriber
// leaves. The event's entry stays in the map with an empty list.
bool PlatformChannel::Unsubscribe(int event_id, uint64_t subscriber_token) {
  auto entry = subscriptions_.find(event_id);
  if (entry == subscriptions_.end())
    return false;
  auto& subscribers = entry->second.subscribers;
  auto found = subscribers.begin();
  while (found != subscribers.end() && found->token != subscriber_token)
    ++found;
  if (found == subscribers.end())
    return false;
  ChannelSubscriber removed = std::move(*found);
  subscribers.erase(found);
  if (removed.own_id != 0)
    PerformUnsubscribe(removed.own_id);
  // Looked up again: ending a platform subscription runs the
  // implementation's code.
  entry = subscriptions_.find(event_id);
  if (entry != subscriptions_.end() && entry->second.subscribers.empty() &&
      entry->second.shared_id != 0) {
    // Zeroed before the implementation's code runs, so that a nested Unsubscribe does not end the
    // same id twice and a nested Subscribe without args asks for a new one.
    const int64_t shared_id = std::exchange(entry->second.shared_id, 0);
    PerformUnsubscribe(shared_id);
  }
  return true;
}

std::shared_ptr<Subscription> PlatformChannel::CreateSubscription(
    AsyncScope& scope,
    int event_id) {
  std::shared_ptr<Subscription> subscription = scope.MakeSubscription();
  std::weak_ptr<PlatformChannel*> weak = alive_;
  // This prepares just the ending: the caller still has to Subscribe to `event_id` with this
  // subscription's token, or the end action finds nothing and logs. The weak reference lets the
  // subscription outlive the channel, whose destructor has ended the platform side by then.
  subscription->SetEndAction([weak, event_id](Subscription& ended) {
    auto alive = weak.lock();
    if (!alive)
      return;
    PlatformChannel* channel = *alive;
    if (!channel->Unsubscribe(event_id, ended.token())) {
      KLOG(1) << "cannot unsubscribe event " << event_id << " of model "
              << channel->name_;
    }
  });
  return subscription;
}

bool PlatformChannel::PerformSubscribe(const ViewContext& context,
                                       int64_t subscription_id,
                                       int event_id,
                                       std::unique_ptr<TypedActionArgs> args) {
  PlatformChannelImplBase* implementation = Implementation();
  if (!implementation)
    return false;
  // The firer is stored once OnSubscribe has returned its token, so an event fired from inside
  // OnSubscribe does not reach this id. A null token is accepted: RemoveEventFirer then has
  // nothing to cancel.
  std::shared_ptr<base::CancellationToken> token = implementation->OnSubscribe(
      context, event_id, std::move(args), subscription_id);
  std::weak_ptr<PlatformChannel*> weak = alive_;
  implementation->SetEventFirer(
      subscription_id, event_id,
      [weak](int event, int64_t id, const TypedEvent& fired) {
        if (auto alive = weak.lock())
          (*alive)->OnEvent(event, id, fired);
      },
      std::move(token));
  return true;
}

void PlatformChannel::PerformUnsubscribe(int64_t subscription_id) {
  PlatformChannelImplBase* implementation = Implementation();
  if (!implementation)
    return;
  // The firer goes first, which also cancels its token, so an event fired from OnUnsubscribe no
  // longer reaches the ended subscription.
  implementation->RemoveEventFirer(subscription_id);
  implementation->OnUnsubscribe(subscription_id);
}

void PlatformChannel::OnEvent(int event_id,
                              int64_t subscription_id,
                              const TypedEvent& event) {
  auto entry = subscriptions_.find(event_id);
  if (entry == subscriptions_.end())
    return;
  // A shared_id of 0 matches no event that arrives here under a real id, as ids start at 1. An own
  // id picks out the one subscriber that holds it.
  const bool shared = subscription_id == entry->second.shared_id;
  std::vector<std::weak_ptr<EventCallback>> snapshot;
  for (const ChannelSubscriber& subscriber : entry->second.subscribers) {
    if (shared || subscriber.own_id == subscription_id)
      snapshot.push_back(subscriber.callback);
  }
  // A callback may end other subscriptions, which are then skipped, or destroy the channel, so no
  // member is used from here on. The locked reference keeps the running callback alive even if it
  // ends itself.
  for (const auto& weak : snapshot) {
    if (auto callback = weak.lock())
      (*callback)(event);
  }
}

void PlatformChannel::LogEventTypeMismatch(int event_id) const {
  KLOG(1) << "event of another type: event_id = " << event_id
          << ", channel = " << name_;
}

}  // namespace kevda
