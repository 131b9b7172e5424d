#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation_token.h"
#include "base/log/log_writer.h"
#include "kevda/framework/mvvm/model.h"

namespace kevda {

namespace {

struct EventSubscriber {
  uint64_t token = 0;
  // The list holds the only strong reference; delivery takes weak ones, so a
  // subscriber removed during delivery is skipped.
  std::shared_ptr<BaseModel::EventCallback> callback;
  base::Location location;  // kept for diagnostics
};

using SubscriberList = std::vector<EventSubscriber>;

SubscriberList::iterator FindToken(SubscriberList& list, uint64_t token) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->token == token)
      return it;
  }
  return list.end();
}

}  // namespace

class ModelImpl {
 public:
  // An event keeps its (possibly empty) list once it has had a subscriber.
  std::map<uint32_t, SubscriberList> subscribers_;
  std::string_view type_;
};

Model::~Model() = default;

BaseModel::BaseModel() : impl_(std::make_unique<ModelImpl>()) {}
BaseModel::~BaseModel() = default;

void BaseModel::Init() {}

void BaseModel::UnInit() {
  // Moved out first: the destroyed callbacks may reach back into the model.
  auto dropped = std::move(impl_->subscribers_);
  impl_->subscribers_.clear();
}

std::string_view BaseModel::type() const {
  return impl_->type_;
}

void BaseModel::SetType(std::string_view type) {
  impl_->type_ = type;
}

bool BaseModel::Call(int action, const Variant* args, Variant* result) {
  return OnCall(action, args, result);
}

bool BaseModel::AsyncCall(int action,
                          const Variant* args,
                          ResultCallback callback,
                          std::shared_ptr<base::CancellationToken> token) {
  ResultCallback wrapper = [callback = std::move(callback)](Variant&& result) {
    if (callback)
      callback(std::move(result));
  };
  return OnAsyncCall(action, args, std::move(wrapper), std::move(token));
}

bool BaseModel::OnAsyncCall(
    int action,
    const Variant* /*args*/,
    ResultCallback /*callback*/,
    std::shared_ptr<base::CancellationToken> /*token*/) {
  KLOG(1) << "OnAsyncCall is not implemented: model type = " << impl_->type_
          << ", action = " << static_cast<int32_t>(action);
  return false;
}

bool BaseModel::Subscribe(unsigned event_id,
                          uint64_t subscriber_token,
                          EventCallback callback) {
  return SubscribeWithLocation(event_id, subscriber_token, std::move(callback),
                               FROM_HERE);
}

bool BaseModel::SubscribeWithLocation(unsigned event_id,
                                      uint64_t subscriber_token,
                                      EventCallback callback,
                                      base::Location location) {
  if (!callback) {
    // An empty callback would throw out of the next delivery.
    KLOG(1) << "The event callback is empty: event_id = "
            << static_cast<uint32_t>(event_id)
            << ", model type = " << impl_->type_;
    return false;
  }
  SubscriberList& list = impl_->subscribers_[event_id];
  if (FindToken(list, subscriber_token) != list.end()) {
    KLOG(1) << "The event has been subscribed: event_id = "
            << static_cast<uint32_t>(event_id)
            << ", model type = " << impl_->type_
            << ", subscriber_token = " << subscriber_token;
    return false;
  }
  list.push_back(EventSubscriber{
      subscriber_token, std::make_shared<EventCallback>(std::move(callback)),
      location});
  return true;
}

bool BaseModel::Unsubscribe(unsigned event_id, uint64_t subscriber_token) {
  auto entry = impl_->subscribers_.find(event_id);
  if (entry == impl_->subscribers_.end())
    return false;
  auto found = FindToken(entry->second, subscriber_token);
  if (found == entry->second.end())
    return false;
  // Moved out before it is destroyed: its destruction may reach back into
  // the model.
  EventSubscriber removed = std::move(*found);
  entry->second.erase(found);
  return true;
}

bool BaseModel::UnsubscribeAll(uint64_t subscriber_token) {
  std::vector<EventSubscriber> removed;
  for (auto& [event_id, list] : impl_->subscribers_) {
    auto found = FindToken(list, subscriber_token);
    if (found == list.end())
      continue;
    removed.push_back(std::move(*found));
    list.erase(found);
  }
  return !removed.empty();
}

void BaseModel::FireEvent(unsigned event_id, const Variant* payload) {
  auto entry = impl_->subscribers_.find(event_id);
  if (entry == impl_->subscribers_.end())
    return;
  std::vector<std::weak_ptr<EventCallback>> snapshot;
  snapshot.reserve(entry->second.size());
  for (const EventSubscriber& subscriber : entry->second)
    snapshot.push_back(subscriber.callback);
  // Only the snapshot is touched from here on: a callback may change the
  // subscriptions or even drop the last owner of the model.
  for (const auto& weak : snapshot) {
    if (std::shared_ptr<EventCallback> callback = weak.lock())
      (*callback)(payload);
  }
}

void BaseModel::FireP2PEvent(unsigned event_id,
                             uint64_t subscriber_token,
                             const Variant* payload) {
  auto entry = impl_->subscribers_.find(event_id);
  if (entry == impl_->subscribers_.end())
    return;
  auto found = FindToken(entry->second, subscriber_token);
  if (found == entry->second.end())
    return;
  std::weak_ptr<EventCallback> weak = found->callback;
  if (std::shared_ptr<EventCallback> callback = weak.lock())
    (*callback)(payload);
}

}  // namespace kevda
