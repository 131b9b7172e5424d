#include "kevda/av/event_dispatchers.h"

#include "base/log/log_writer.h"
#include "kevda/av/singleton_impl.h"

namespace kevda::av {

template class Singleton<ChannelEventDispatcher>;
template class Singleton<StreamEventDispatcher>;
template class Singleton<DeviceEventDispatcher>;
template class Singleton<ExceptionEventDispatcher>;
template class Singleton<CustomEventDispatcher>;

void ChannelEventDispatcher::Notify(vomrex::vomrex_data& event) {
  ForEachListener("ChannelEventDispatcher::Notify",
                  [&](IChannelEventListener* l) { l->OnChannelEvent(event); });
}

void StreamEventDispatcher::Notify(vomrex::vomrex_data& event) {
  ForEachListener("StreamEventDispatcher::Notify",
                  [&](IStreamEventListener* l) { l->OnStreamEvent(event); });
}

void DeviceEventDispatcher::Notify(vomrex::vomrex_data& event) {
  ForEachListener("DeviceEventDispatcher::Notify",
                  [&](IDeviceEventListener* l) { l->OnDeviceEvent(event); });
}

void ExceptionEventDispatcher::Notify(vomrex::vomrex_data& event) {
  ForEachListener(
      "ExceptionEventDispatcher::Notify",
      [&](IExceptionEventListener* l) { l->OnExceptionEvent(event); });
}

void CustomEventDispatcher::Notify(vomrex::vomrex_data& event) {
  ForEachListener("CustomEventDispatcher::Notify",
                  [&](ICustomEventListener* l) { l->OnCustomEvent(event); });
}

void CustomEventDispatcher::OnVosketTransState(const std::string& id,
                                               bool connected,
                                               int err_code) {
  KLOG(6) << "[custom event dispatcher] on vosket trans state, this = "
          << static_cast<const void*>(this) << ", id = " << id
          << ", connected = " << connected << ", err_code = " << err_code;
  ForEachListener("CustomEventDispatcher::OnVosketTransState",
                  [&](ICustomEventListener* l) {
                    l->OnVosketTransState(id, connected, err_code);
                  });
}

}  // namespace kevda::av
