// The legacy "kCall" as the call page's view models reach it. The model calls
// its subscribers back with plain pointers and keeps every subscription until
// its key is removed, so each view model subscribes under a key of its own
// and removes that key when its scope ends, before the view model is freed.
//
// Main looper only, like the model and the view models.
#pragma once

#include <cstdint>

#include "base/location.h"
#include "kevda/framework/mvvm/model.h"

namespace kevda {
class AsyncScope;
}  // namespace kevda

namespace tv::Call {

// The legacy "kCall" the runtime holds; null when it holds none (at
// shut-down, or in a runtime without the call models).
kevda::BaseModel* LegacyCallModel();

// The key `owner` subscribes to the legacy model under: its address, which
// no other live subscriber shares.
uint64_t CallModelSubscriberKey(const void* owner);

// One view model's subscriptions to the legacy "kCall": all under `key`, and
// all removed when `scope` ends. The model is looked up again then: it may
// be gone at shut-down. Without the model at construction nothing is
// subscribed and nothing is removed.
class CallModelSubscription {
 public:
  CallModelSubscription(kevda::AsyncScope& scope, uint64_t key);

  // `callback` hears `event` until the scope ends; false when there is no
  // model or the key already hears the event.
  bool On(unsigned event,
          kevda::BaseModel::EventCallback callback,
          base::Location from = base::Location::Current());

 private:
  kevda::BaseModel* legacy_;
  uint64_t key_;
};

}  // namespace tv::Call
