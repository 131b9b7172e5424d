/*
 * Keeps a model's event subscriptions and delivers events to them, and passes actions on to hooks
 * of the model. Subscribers are grouped by event id plus an optional target, and an event fired
 * for one group does not reach another. Delivery works on a snapshot of weak references, so
 * callbacks may subscribe and unsubscribe while it runs. An event fired without a target goes to
 * the subscribers first and is then handed over to the event's dispatcher, if there is one.
 * Nothing here takes a lock, so calls on one model must not overlap between threads.
 */
#include "kevda/framework/mvvm/type_model.h"

#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"

namespace kevda {

namespace {

// Tokens are not checked for uniqueness. If two entries of one list carry token 7, one Remove
// drops the older and the other keeps receiving events.
struct TypedEventSubscriber {
  uint64_t token = 0;
  // The list holds the only strong reference; delivery takes weak ones, so
  // a subscriber removed during delivery is skipped.
  std::shared_ptr<TypeModel::EventCallback> callback;
};

using SubscriberList = std::vector<TypedEventSubscriber>;

}  // namespace

// Without a target the hash is that of the event id alone; a target is mixed in on top. Two keys
// with equal hashes only cost lookup time, since the map still compares the keys.
size_t EventKeyHash::operator()(const EventKey& key) const {
  size_t hash = std::hash<uint32_t>()(key.event_id);
  if (key.target)
    hash ^= std::hash<EventTarget>()(*key.target) + 0x9e3779b97f4a7c15ULL +
            (hash << 6) + (hash >> 2);
  return hash;
}

class TypeModelImpl {
 public:
  // A key keeps its (possibly empty) list until UnInit.
  std::unordered_map<EventKey, SubscriberList, EventKeyHash> subscribers_;
  // At most one per event. The keys stored here carry no target, so targeted events have no
  // dispatcher.
  std::unordered_map<EventKey, TypeModel::EventDispatcher, EventKeyHash>
      dispatchers_;
  // Per event id, the targets that ForEachEventTargets visits. Add enters a target, and Remove
  // takes it out with its last subscriber.
  std::unordered_map<uint32_t, std::set<EventTarget>> targets_;
  // A view only: the characters passed to SetType must outlive every use of it, log lines
  // included.
  std::string_view type_;

  // Appends, so subscribers are called in the order in which they subscribed.
  bool Add(EventKey key, uint64_t token, TypeModel::EventCallback callback) {
    // Has to come before the key is moved into the map below, which may leave its target empty.
    if (key.target)
      targets_[key.event_id].insert(*key.target);
    subscribers_[std::move(key)].push_back(TypedEventSubscriber{
        token,
        std::make_shared<TypeModel::EventCallback>(std::move(callback))});
    return true;
  }

  // Returns false if the key has no list or the token is not in it. The target must match as well:
  // a token subscribed for a target is not found under the bare event id.
  bool Remove(const EventKey& key, uint64_t token) {
    auto entry = subscribers_.find(key);
    if (entry == subscribers_.end())
      return false;
    SubscriberList& list = entry->second;
    auto found = list.begin();
    while (found != list.end() && found->token != token)
      ++found;
    if (found == list.end())
      return false;
    // Moved out before it is destroyed: its destruction may reach back into
    // the model.
    TypedEventSubscriber removed = std::move(*found);
    // From here to the return the list and the target set are brought up to date. The removed
    // callback is destroyed only after that, so code it reaches sees both in their final form.
    list.erase(found);
    if (key.target && list.empty()) {
      // The target leaves the set with its last subscriber, not before:
      // models walk the set to know whom to fire for.
      auto targets = targets_.find(key.event_id);
      if (targets != targets_.end()) {
        targets->second.erase(*key.target);
        // Drops the event's entry with its last target, so that no empty sets pile up.
        if (targets->second.empty())
          targets_.erase(targets);
      }
    }
    return true;
  }

  // With subscribers a, b and c, suppose a removes b and adds d. Then b's weak reference has
  // expired and is skipped, c is called, and d, not being in the snapshot, waits for the next
  // event.
  void Deliver(const EventKey& key, const TypedEvent& event) {
    auto entry = subscribers_.find(key);
    if (entry == subscribers_.end())
      return;
    std::vector<std::weak_ptr<TypeModel::EventCallback>> snapshot;
    snapshot.reserve(entry->second.size());
    for (const TypedEventSubscriber& subscriber : entry->second)
      snapshot.push_back(subscriber.callback);
    // Only the snapshot is touched from here on: a callback may change the
    // subscriptions.
    for (const auto& weak : snapshot) {
      // The locked pointer keeps the callback alive until it returns, even if it unsubscribes
      // itself.
      if (auto callback = weak.lock())
        (*callback)(event);
    }
  }
};

TypeModel::TypeModel() : impl_(std::make_unique<TypeModelImpl>()) {}

// Defined where TypeModelImpl is complete, because unique_ptr needs the full type to delete it.
TypeModel::~TypeModel() = default;

void TypeModel::Init() {
  OnInitialize();
}

void TypeModel::UnInit() {
  // Moved out first: the destroyed callbacks may reach back into the model.
  auto dropped = std::move(impl_->subscribers_);
  // A moved-from map is valid but its content is unspecified; clearing makes it surely empty
  // before any callback is destroyed.
  impl_->subscribers_.clear();
  dropped.clear();
  OnUnInitialize();
}

std::string_view TypeModel::type() const {
  return impl_->type_;
}

void TypeModel::SetType(std::string_view type) {
  impl_->type_ = type;
}

std::unique_ptr<TypedActionResult> TypeModel::Call(int action,
                                                   TypedActionArgs&& args) {
  return OnInvokeCall(action, std::move(args));
}

// The hook receives a wrapper that can be called even when the caller gave no callback; the result
// is then discarded. An implementation need not test for that case.
void TypeModel::AsyncCall(int action,
                          TypedActionArgs&& args,
                          ResultCallback callback,
                          std::shared_ptr<base::CancellationToken> token) {
  ResultCallback wrapper = [callback = std::move(callback)](
                               std::unique_ptr<TypedActionResult> result) {
    if (callback)
      callback(std::move(result));
  };
  OnInvokeAsyncCall(action, std::move(args), std::move(wrapper),
                    std::move(token));
}

// One error covers both causes, so a caller cannot tell refused arguments from an answer of
// another type by the code.
GenericError TypeModel::UnexpectedAnswerError() {
  GenericError error;
  error.code = GenericError::kIllegalArgs;
  error.message = "the model refused the arguments or answered another record";
  return error;
}

// This default neither runs the action nor calls the callback, so a caller waiting for a result
// gets none from it.
void TypeModel::OnInvokeAsyncCall(
    int /*action*/,
    TypedActionArgs&& /*args*/,
    ResultCallback /*callback*/,
    std::shared_ptr<base::CancellationToken> /*token*/) {}

bool TypeModel::Subscribe(unsigned event_id,
                          uint64_t subscriber_token,
                          EventCallback callback) {
  // Deliver calls whatever the list holds without testing it, so an empty callback has to be
  // stopped here.
  if (!callback) {
    KLOG(1) << "empty event callback: event_id = " << event_id
            << ", model = " << impl_->type_;
    return false;
  }
  return impl_->Add(EventKey{event_id, std::nullopt}, subscriber_token,
                    std::move(callback));
}

bool TypeModel::Subscribe(unsigned event_id,
                          EventTarget target,
                          uint64_t subscriber_token,
                          EventCallback callback) {
  if (!callback) {
    KLOG(1) << "empty event callback: event_id = " << event_id
            << ", model = " << impl_->type_;
    return false;
  }
  return impl_->Add(EventKey{event_id, std::move(target)}, subscriber_token,
                    std::move(callback));
}

bool TypeModel::Unsubscribe(unsigned event_id, uint64_t subscriber_token) {
  return impl_->Remove(EventKey{event_id, std::nullopt}, subscriber_token);
}

bool TypeModel::Unsubscribe(unsigned event_id,
                            EventTarget target,
                            uint64_t subscriber_token) {
  return impl_->Remove(EventKey{event_id, std::move(target)}, subscriber_token);
}

// The first dispatcher stays: try_emplace leaves an existing entry alone, and a second call is
// logged and returns false.
bool TypeModel::SetEventDispatcher(unsigned event_id,
                                   EventDispatcher dispatcher) {
  if (!dispatcher) {
    KLOG(1) << "empty EventDispatcher for event " << event_id
            << ": model = " << impl_->type_;
    return false;
  }
  auto [slot, inserted] = impl_->dispatchers_.try_emplace(
      EventKey{event_id, std::nullopt}, std::move(dispatcher));
  if (!inserted) {
    KLOG(1) << "EventDispatcher for event " << event_id
            << " has been set: model = " << impl_->type_;
    return false;
  }
  return true;
}

void TypeModel::FireEvent(unsigned event_id,
                          std::unique_ptr<TypedEvent> event) {
  if (!event)
    return;
  const EventKey key{event_id, std::nullopt};
  // Subscribers only borrow the event, so they must come before the dispatcher, which takes
  // ownership of it.
  impl_->Deliver(key, *event);
  // Looked up after delivery, so a dispatcher that a subscriber has just set already receives this
  // event.
  auto dispatcher = impl_->dispatchers_.find(key);
  if (dispatcher == impl_->dispatchers_.end())
    return;
  // A copy: the dispatcher may replace itself or drop the model's last owner
  // while it runs.
  EventDispatcher dispatch = dispatcher->second;
  dispatch(std::move(event));
}

// Reaches only subscribers of exactly this event and target. No dispatcher takes the event, so it
// is destroyed on return.
void TypeModel::FireEvent(unsigned event_id,
                          EventTarget target,
                          std::unique_ptr<TypedEvent> event) {
  if (!event)
    return;
  impl_->Deliver(EventKey{event_id, std::move(target)}, *event);
}

void TypeModel::ForEachEventTargets(unsigned event_id, TargetVisitor visitor) {
  auto found = impl_->targets_.find(event_id);
  if (found == impl_->targets_.end() || !visitor)
    return;
  // A copy: the visitor may subscribe or unsubscribe.
  const std::set<EventTarget> targets = found->second;
  // A target added by the visitor is not visited in this round, and one it removes still is.
  for (const EventTarget& target : targets)
    visitor(target);
}

// Only prepares the ending; it does not subscribe. The caller must subscribe under this
// subscription's token, since that is what the end action removes. The model must be owned by a
// shared_ptr already: otherwise the weak pointer is empty and the end action does nothing.
std::shared_ptr<Subscription> TypeModel::CreateSubscription(AsyncScope& scope,
                                                            unsigned event_id) {
  std::shared_ptr<Subscription> subscription = scope.MakeSubscription();
  std::weak_ptr<Model> weak = weak_from_this();
  subscription->SetEndAction([this, weak, event_id](Subscription& ended) {
    // Guards the captured this: the model may be gone when the subscription ends. Holding the
    // reference also keeps the model alive while Unsubscribe destroys the callback.
    auto alive = weak.lock();
    if (!alive)
      return;
    if (!Unsubscribe(event_id, ended.token())) {
      KLOG(1) << "cannot unsubscribe event " << event_id << " of model "
              << impl_->type_;
    }
  });
  return subscription;
}

std::shared_ptr<Subscription> TypeModel::CreateSubscription(
    AsyncScope& scope,
    unsigned event_id,
    const EventTarget& target) {
  std::shared_ptr<Subscription> subscription = scope.MakeSubscription();
  std::weak_ptr<Model> weak = weak_from_this();
  // The target is captured by copy, as the caller's reference may no longer be valid when the
  // subscription ends.
  subscription->SetEndAction(
      [this, weak, event_id, target](Subscription& ended) {
        auto alive = weak.lock();
        if (!alive)
          return;
        if (!Unsubscribe(event_id, target, ended.token())) {
          KLOG(1) << "cannot unsubscribe event " << event_id << " of model "
                  << impl_->type_;
        }
      });
  return subscription;
}

void TypeModel::LogEventTypeMismatch(unsigned event_id) const {
  KLOG(1) << "event of another type: event_id = " << event_id
          << ", model = " << impl_->type_;
}

}  // namespace kevda
