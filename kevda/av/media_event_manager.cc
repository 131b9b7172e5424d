#include "kevda/av/media_event_manager.h"

#include <cstring>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/av/event_dispatchers.h"
#include "kevda/av/network_event_handler.h"

namespace kevda::av {
namespace {

using base::threading::LooperThread;

constexpr const char* kCategoryOrder[] = {"event.channel", "event.stream",
                                          "event.device", "event.exception",
                                          "event.custom"};

std::unique_ptr<IVxEventHandler> MakeHandler(const char* category) {
  if (std::strcmp(category, "event.channel") == 0)
    return std::make_unique<VxChannelEventHandler>();
  if (std::strcmp(category, "event.stream") == 0)
    return std::make_unique<VxStreamEventHandler>();
  if (std::strcmp(category, "event.device") == 0)
    return std::make_unique<VxDeviceEventHandler>();
  if (std::strcmp(category, "event.exception") == 0)
    return std::make_unique<VxExceptionEventHandler>();
  return std::make_unique<VxCustomEventHandler>();
}

// The library's callback type hands over a bare variant it keeps: the holder
// only borrows it for the call.
void OnLibraryEvent(void* user_data, vomrex_variant_t* event) {
  vomrex::vomrex_data holder(event);
  MediaEventManager::OnEvent(user_data, holder);
  holder.Detach();
}

// "type" as a string; empty when absent or of another type.
std::string TypeOf(vomrex::vomrex_data& event) {
  if (event.type() != VOMREX_TYPE_DICT)
    return std::string();
  vomrex::vomrex_data type(vomrex_variant_dict_get(event.handle(), "type"));
  return type.ToString();
}

// The entry's value without inserting a missing key (operator[] would).
vomrex::vomrex_data EntryOf(vomrex::vomrex_data& event, const char* key) {
  return vomrex::vomrex_data(vomrex_variant_dict_get(event.handle(), key));
}

}  // namespace

// ---- Handlers ---------------------------------------------------------------

int VxChannelEventHandler::OnEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnEvent");
  const bool is_dict = event.type() == VOMREX_TYPE_DICT;
  std::string name;
  if (is_dict) {
    name = EntryOf(event, "name").ToString();
  }
  // Instant messages come often and carry their payload: not logged.
  if (name != "imsg-recv" && name != "imsg-sent") {
    char* dump =
        event.empty() ? nullptr : vomrex_variant_dump_standard(event.handle());
    KLOG(6) << "data = " << (dump != nullptr ? dump : "nullptr");
    vomrex_string_free(dump);
  }
  if (is_dict && !EntryOf(event, "type").empty()) {
    ChannelEventDispatcher::GetInstance()->Notify(event);
  }
  return 0;
}

int VxStreamEventHandler::OnEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnEvent");
  StreamEventDispatcher::GetInstance()->Notify(event);
  return 0;
}

int VxDeviceEventHandler::OnEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnEvent");
  DeviceEventDispatcher::GetInstance()->Notify(event);
  return 0;
}

VxExceptionEventHandler::VxExceptionEventHandler() {
  KLOG(6) << "[vx exception event handler] alloc, this = "
          << static_cast<const void*>(this);
}

VxExceptionEventHandler::~VxExceptionEventHandler() {
  KLOG(6) << "[vx exception event handler] dealloc, this = "
          << static_cast<const void*>(this);
}

void VxExceptionEventHandler::Initialize() {
  KLOG(6) << "[vx exception event handler] initialize, this = "
          << static_cast<const void*>(this);
  handlers_["network.state"] = [this](vomrex::vomrex_data& event) {
    return NetworkState(event);
  };
  handlers_["network.fatal-error"] = [this](vomrex::vomrex_data& event) {
    return NetworkFatalError(event);
  };
}

int VxExceptionEventHandler::OnEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnEvent");
  ExceptionEventDispatcher::GetInstance()->Notify(event);
  auto it = handlers_.find(TypeOf(event));
  return it == handlers_.end() ? 0 : it->second(event);
}

int VxExceptionEventHandler::NetworkState(vomrex::vomrex_data& event) {
  const bool broken = EntryOf(event, "broken").ToBool();
  const uint32_t state = EntryOf(event, "state").ToUint32();
  NetworkEventHandler::GetInstance()->NotifyNetworkState(broken, state);
  return 0;
}

int VxExceptionEventHandler::NetworkFatalError(vomrex::vomrex_data& event) {
  const uint32_t err = EntryOf(event, "err").ToUint32();
  KLOG(6) << "[vx exception event handler] network fatal error, err = " << err
          << ", this = " << static_cast<const void*>(this);
  NetworkEventHandler::GetInstance()->NotifyNetworkFatalError(err);
  return 0;
}

VxCustomEventHandler::VxCustomEventHandler() {
  KLOG(6) << "[vx custom event handler] alloc, this = "
          << static_cast<const void*>(this);
}

VxCustomEventHandler::~VxCustomEventHandler() {
  KLOG(6) << "[vx custom event handler] dealloc, this = "
          << static_cast<const void*>(this);
}

void VxCustomEventHandler::Initialize() {
  handlers_["vosket-trans-state"] = [this](vomrex::vomrex_data& event) {
    return VosketTransState(event);
  };
}

int VxCustomEventHandler::OnEvent(vomrex::vomrex_data& event) {
  CHECK_ON_LOOPER(checker_, "OnEvent");
  auto it = handlers_.find(TypeOf(event));
  if (it != handlers_.end()) {
    return it->second(event);
  }
  CustomEventDispatcher::GetInstance()->Notify(event);
  return 0;
}

int VxCustomEventHandler::VosketTransState(vomrex::vomrex_data& event) {
  const std::string id = EntryOf(event, "id").ToString();
  const bool connected = EntryOf(event, "connected").ToBool();
  const int err = EntryOf(event, "err").ToInt32();
  KLOG(6) << "[vx custom event handler] vosket trans state, this = "
          << static_cast<const void*>(this) << ", stream_id = " << id
          << ", connected = " << connected << ", err_code = " << err;
  CustomEventDispatcher::GetInstance()->OnVosketTransState(id, connected, err);
  return 0;
}

// ---- Manager ----------------------------------------------------------------

std::shared_ptr<MediaEventManager> MediaEventManager::GetInstance() {
  static std::once_flag once;
  static std::shared_ptr<MediaEventManager>* instance = nullptr;
  std::call_once(once, [] {
    instance = new std::shared_ptr<MediaEventManager>(new MediaEventManager());
  });
  return *instance;
}

void MediaEventManager::Initialize() {
  std::call_once(initialized_, [this] {
    bool failed = false;
    for (const char* category : kCategoryOrder) {
      std::unique_ptr<IVxEventHandler> handler = MakeHandler(category);
      handler->Initialize();
      const int32_t rc =
          vomrex_handle_event(category, &OnLibraryEvent, handler.get());
      failed = failed || rc != 0;
      std::lock_guard<std::mutex> lock(mu_);
      handlers_[category] = std::move(handler);
    }
    if (failed) {
      KLOG(1) << "Initialize failed!";
    }
  });
}

int MediaEventManager::OnEvent(void* user_data, vomrex::vomrex_data& event) {
  auto* handler = static_cast<IVxEventHandler*>(user_data);
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (main == nullptr) {
    // Before the loopers or after them: nobody may handle it anywhere else.
    KLOG(4) << "no main looper, event dropped";
    return 0;
  }
  if (main->IsCurrent()) {
    if (handler == nullptr) {
      KLOG(1) << "event handler is nullptr";
      return -3;
    }
    return handler->OnEvent(event);
  }
  std::weak_ptr<MediaEventManager> weak = GetInstance();
  // The task's own holder: a copy takes one more reference to the variant,
  // released when the task goes, run or dropped.
  vomrex::vomrex_data posted(event);
  main->PostTask(FROM_HERE, [weak, handler, posted]() mutable {
    if (weak.lock() == nullptr) {
      return;
    }
    OnEvent(handler, posted);
  });
  return 0;
}

IVxEventHandler* MediaEventManager::HandlerOf(
    const std::string& category) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = handlers_.find(category);
  return it == handlers_.end() ? nullptr : it->second.get();
}

}  // namespace kevda::av
