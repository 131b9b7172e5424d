#include "kevda/av/network_event_handler.h"

#include "base/log/log_writer.h"
#include "kevda/av/singleton_impl.h"

namespace kevda::av {

template class Singleton<NetworkEventHandler>;

NetworkEventHandler::NetworkEventHandler() {
  KLOG(6) << "[network event handler] alloc, this = "
          << static_cast<const void*>(this);
}

NetworkEventHandler::~NetworkEventHandler() {
  KLOG(6) << "[network event handler] dealloc, this = "
          << static_cast<const void*>(this);
}

void NetworkEventHandler::NotifyNetworkFatalError(uint32_t err) {
  ForEachListener("NetworkEventHandler::NotifyNetworkFatalError",
                  [&](INetworkEventListener* l) {
                    l->SetLatestFatalError(err);
                    l->OnNetworkFatalError(err);
                  });
}

void NetworkEventHandler::NotifyNetworkState(bool broken, uint32_t state) {
  ForEachListener("NetworkEventHandler::NotifyNetworkState",
                  [&](INetworkEventListener* l) {
                    l->OnNetworkStateChanged(broken, state);
                  });
}

}  // namespace kevda::av
