#include "quenmark/models/call/call_model_subscription.h"

#include <cstdint>
#include <utility>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/platform/desktop/module_runtime_access.h"

namespace tv::Call {

kevda::BaseModel* LegacyCallModel() {
  return BizModelOf("kCall");
}

uint64_t CallModelSubscriberKey(const void* owner) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(owner));
}

CallModelSubscription::CallModelSubscription(kevda::AsyncScope& scope,
                                             uint64_t key)
    : legacy_(LegacyCallModel()), key_(key) {
  if (!legacy_)
    return;
  scope.MakeSubscription()->SetEndAction([key](kevda::Subscription&) {
    if (kevda::BaseModel* legacy = LegacyCallModel())
      legacy->UnsubscribeAll(key);
  });
}

bool CallModelSubscription::On(unsigned event,
                               kevda::BaseModel::EventCallback callback,
                               base::Location from) {
  return legacy_ &&
         legacy_->SubscribeWithLocation(event, key_, std::move(callback), from);
}

}  // namespace tv::Call
