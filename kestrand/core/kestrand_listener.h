// The listeners of single pulls: each turns the outcome of its pull into
// one call of its callback, then leaves its owner's list of pending pulls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kestrand/core/internal/net/kestrand_request.h"

namespace kestrand {

class KestrandManager;

// (code, value, items): code 0 with the answer's value, or a failure code.
using PullCallback =
    std::function<void(int32_t code, int32_t value, const DataList& items)>;

template <typename Interface>
class KestrandRequestListener
    : public Interface,
      public std::enable_shared_from_this<KestrandRequestListener<Interface>> {
 public:
  KestrandRequestListener(std::weak_ptr<KestrandManager> owner,
                          PullCallback callback)
      : owner_(std::move(owner)), callback_(std::move(callback)) {}

  void OnSuccess(int32_t value, const DataList& data) override;
  void OnFail(int32_t code) override;

 private:
  // The callback runs before the owner lets go of this listener, so a
  // callback that starts the next pull adds its listener first.
  void Finish();

  std::weak_ptr<KestrandManager> owner_;
  PullCallback callback_;
};

using KestrandRequestFullListener =
    KestrandRequestListener<IRequestFullResultListener>;
using KestrandRequestBatchListener =
    KestrandRequestListener<IRequestBatchResultListener>;
using KestrandRequestSingleListener =
    KestrandRequestListener<IRequestSingleResultListener>;

extern template class KestrandRequestListener<IRequestFullResultListener>;
extern template class KestrandRequestListener<IRequestBatchResultListener>;
extern template class KestrandRequestListener<IRequestSingleResultListener>;

}  // namespace kestrand
