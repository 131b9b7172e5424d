/*
 * Turns the outcome of a pull into one run of the stored callback and then takes the listener off
 * its owner's list. OnSuccess and OnFail both end in Finish, which picks the matching removal
 * through the RemoveFrom overload for the listener's interface.
 */
#include "kestrand/core/kestrand_listener.h"

#include "kestrand/core/kestrand_manager.h"

namespace kestrand {
namespace {

void RemoveFrom(KestrandManager& owner,
                const std::shared_ptr<IRequestFullResultListener>& listener) {
  owner.RemoveFullListener(listener);
}
void RemoveFrom(KestrandManager& owner,
                const std::shared_ptr<IRequestBatchResultListener>& listener) {
  owner.RemoveBatchListener(listener);
}
void RemoveFrom(KestrandManager& owner,
                const std::shared_ptr<IRequestSingleResultListener>& listener) {
  owner.RemoveSingleListener(listener);
}

}  // namespace

template <typename Interface>
void KestrandRequestListener<Interface>::OnSuccess(int32_t value,
                                                   const DataList& data) {
  if (callback_)
    callback_(0, value, DataList(data));
  Finish();
}

template <typename Interface>
void KestrandRequestListener<Interface>::OnFail(int32_t code) {
  if (callback_)
    callback_(code, 0, DataList());
  Finish();
}

template <typename Interface>
void KestrandRequestListener<Interface>::Finish() {
  // Keeps this object alive until the removal has returned.
  std::shared_ptr<KestrandRequestListener> self = this->weak_from_this().lock();
  // An object that no shared_ptr owns cannot be in a list, so there is nothing to remove.
  if (!self)
    return;
  if (std::shared_ptr<KestrandManager> owner = owner_.lock())
    RemoveFrom(*owner, std::shared_ptr<Interface>(self));
}

// The member bodies are visible here alone; another interface needs its own RemoveFrom overload
// and instantiation.
template class KestrandRequestListener<IRequestFullResultListener>;
template class KestrandRequestListener<IRequestBatchResultListener>;
template class KestrandRequestListener<IRequestSingleResultListener>;

}  // namespace kestrand
