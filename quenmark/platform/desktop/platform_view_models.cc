#include "quenmark/platform/desktop/platform_view_models.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "kevda/framework/mvvm/view_model.h"
#include "kevda/framework/mvvm/view_model_provider.h"
#include "kevda/framework/runtime/log_mask.h"
#include "quenmark/module_runtime/load_time_objects.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_view_models_wrapper.h"

namespace tv {

namespace {

// Guards the live-handle set and the handle-type map. The exports change them
// on kevda's main looper only; IsValidViewModel may still be asked from
// elsewhere.
std::mutex& HandlesLock() {
  static std::mutex lock;
  return lock;
}

uint64_t HandleNumber(const void* handle) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
}

kevda::ViewModel* AsViewModel(void* handle) {
  return static_cast<kevda::ViewModel*>(handle);
}

// The view models behind the live handles, watched without keeping them: a
// view model that went with its provider (the runtime's UnInit) while its
// handle was still issued must not be reached through that handle.
std::map<kevda::ViewModel*, std::weak_ptr<kevda::ViewModel>>& WatchedHandles() {
  static std::map<kevda::ViewModel*, std::weak_ptr<kevda::ViewModel>> watched;
  return watched;
}

// The view model of a live handle, held for the caller's use; null for a
// handle not issued, released, or whose view model is gone.
std::shared_ptr<kevda::ViewModel> LiveViewModel(void* handle) {
  std::lock_guard<std::mutex> guard(HandlesLock());
  if (LiveViewModelHandles().count(AsViewModel(handle)) == 0)
    return nullptr;
  auto found = WatchedHandles().find(AsViewModel(handle));
  return found == WatchedHandles().end() ? nullptr : found->second.lock();
}

bool IsIssued(void* handle) {
  std::lock_guard<std::mutex> guard(HandlesLock());
  return LiveViewModelHandles().count(AsViewModel(handle)) > 0;
}

void ForgetHandle(void* handle) {
  std::lock_guard<std::mutex> guard(HandlesLock());
  LiveViewModelHandles().erase(AsViewModel(handle));
  ViewModelHandleTypes().erase(AsViewModel(handle));
  WatchedHandles().erase(AsViewModel(handle));
}

std::optional<int32_t> TypeOf(void* handle) {
  std::lock_guard<std::mutex> guard(HandlesLock());
  auto found = ViewModelHandleTypes().find(AsViewModel(handle));
  if (found == ViewModelHandleTypes().end())
    return std::nullopt;
  return found->second;
}

// The adapter of the handle's type, or null after the log line.
IViewModelWrapper* WrapperOf(void* handle) {
  std::optional<int32_t> type = TypeOf(handle);
  if (!type) {
    IDL_LOG(1) << " vm instance not exist, vm_id:" << HandleNumber(handle);
    return nullptr;
  }
  auto found = ViewModelWrappers().find(*type);
  if (found == ViewModelWrappers().end() || !found->second) {
    IDL_LOG(1) << " vm wrapper not exist, vm_id:" << HandleNumber(handle);
    return nullptr;
  }
  return found->second;
}

kevda::ViewModelProvider* ViewModelProvider() {
  AppModuleRuntime* runtime = CurrentAppModuleRuntime();
  return runtime ? runtime->GetViewModelProvider() : nullptr;
}

bool IsPageState(int state) {
  return state >= static_cast<int>(kevda::LifecycleState::kHidden) &&
         state <= static_cast<int>(kevda::LifecycleState::kActive);
}

}  // namespace

bool HasViewModelWrapper(void* handle) {
  return WrapperOf(handle) != nullptr;
}

bool IsValidViewModel(void* handle) {
  if (LiveViewModel(handle))
    return true;
  KLOG(1) << "invalid view model: " << HandleNumber(handle);
  return false;
}

bool HandleVmAction(void* handle, int action_id, const std::string& params) {
  // The parameters may carry what the user typed: only their size is logged.
  IDL_LOG(6) << " handle action, vm_id" << HandleNumber(handle)
             << ",action_id:" << action_id
             << ",json_content:" << kevda::MaskIdentifyingValue(params);
  IViewModelWrapper* wrapper = WrapperOf(handle);
  if (!wrapper)
    return false;
  bool handled =
      wrapper->HandleVmAction(AsViewModel(handle), action_id, params);
  if (!handled)
    IDL_LOG(1) << " HandleVmActionInternal error;";
  // Written once the adapter was reached, whatever it answered: the log's
  // readers pair it with the action line above.
  IDL_LOG(6) << " find TypedActionArgs sucess";
  return handled;
}

void ViewModelObserveState(void* handle,
                           int state_id,
                           KEVDAJsonCallback callback,
                           ArcDescriptor* descriptor) {
  IDL_LOG(6) << " observe state, vm_id" << HandleNumber(handle)
             << ",state_id:" << state_id;
  IViewModelWrapper* wrapper = WrapperOf(handle);
  if (!wrapper) {
    MakeArcEntity(descriptor);  // released here
    return;
  }
  wrapper->ObserveState(AsViewModel(handle), HandleNumber(handle), state_id,
                        callback, descriptor);
}

namespace {

// The steps of the exports, run on kevda's main looper.

void* CreateViewModel(int type, int page_state) {
  kevda::ViewModelProvider* provider = ViewModelProvider();
  kevda::ViewModel* view_model =
      provider ? provider->CreateViewModel(type) : nullptr;
  if (!view_model) {
    KLOG(1) << "invalid model type: " << type;
    return nullptr;
  }
  kevda::OnViewModelCreate(*view_model,
                           static_cast<kevda::LifecycleState>(page_state));
  IDL_LOG(6) << " vm instance, viewmodel_type" << type
             << ", vm_ptr:" << HandleNumber(view_model);
  std::lock_guard<std::mutex> guard(HandlesLock());
  LiveViewModelHandles().insert(view_model);
  ViewModelHandleTypes()[view_model] = type;
  WatchedHandles()[view_model] = view_model->weak_from_this();
  return view_model;
}

void HandleAction(void* handle, int action_id, const std::string* params) {
  std::shared_ptr<kevda::ViewModel> held = LiveViewModel(handle);
  if (!IsValidViewModel(handle))
    return;
  if (!params) {
    IDL_LOG(1) << " KEVDAViewModelHandle without params, vm_id:"
               << HandleNumber(handle);
    return;
  }
  HandleVmAction(handle, action_id, *params);
}

void ObserveState(void* handle,
                  int state_id,
                  KEVDAJsonCallback callback,
                  ArcDescriptor* descriptor) {
  std::shared_ptr<kevda::ViewModel> held = LiveViewModel(handle);
  if (!IsValidViewModel(handle) || !callback || !descriptor) {
    MakeArcEntity(descriptor);  // released here
    return;
  }
  ViewModelObserveState(handle, state_id, callback, descriptor);
}

void ChangePageLifecycle(void* handle, int page_state) {
  std::shared_ptr<kevda::ViewModel> held = LiveViewModel(handle);
  if (!IsValidViewModel(handle) || !IsPageState(page_state))
    return;
  kevda::OnViewModelLifecycle(*held,
                              static_cast<kevda::LifecycleState>(page_state));
}

bool ReleaseViewModel(void* handle) {
  if (!IsIssued(handle)) {
    KLOG(1) << "view model not exists!";
    return false;
  }
  std::shared_ptr<kevda::ViewModel> held = LiveViewModel(handle);
  if (!held) {
    // Issued, but its view model went with the runtime's providers: only
    // the handle is left to forget.
    ForgetHandle(handle);
    KLOG(1) << "view model not exists!";
    return false;
  }
  kevda::ViewModelProvider* provider = ViewModelProvider();
  if (!provider)
    return false;
  {
    std::lock_guard<std::mutex> guard(HandlesLock());
    LiveViewModelHandles().erase(held.get());
  }
  kevda::OnViewModelRelease(*held);
  // The provider's reference must be the last, so that the view model ends
  // on the main looper where DestroyViewModel sends it.
  kevda::ViewModel* view_model = held.get();
  held.reset();
  provider->DestroyViewModel(view_model);
  ForgetHandle(handle);
  return true;
}

// Owns a descriptor on its way to the main looper, so that a task dropped
// unrun still releases it.
struct PendingDescriptor {
  ArcDescriptor* descriptor;
  explicit PendingDescriptor(ArcDescriptor* d) : descriptor(d) {}
  PendingDescriptor(PendingDescriptor&& other) noexcept
      : descriptor(std::exchange(other.descriptor, nullptr)) {}
  PendingDescriptor(const PendingDescriptor&) = delete;
  PendingDescriptor& operator=(const PendingDescriptor&) = delete;
  ~PendingDescriptor() { MakeArcEntity(descriptor); }
  ArcDescriptor* Take() { return std::exchange(descriptor, nullptr); }
};

}  // namespace
}  // namespace tv

using tv::HandleNumber;

extern "C" {

QUENMARK_EXPORT void* KEVDAViewModelOf(int type, int page_state) {
  try {
    IDL_LOG(6) << " get vm instance, viewmodel_type" << type;
    return tv::CallOnMainLooper<void*>(
        FROM_HERE, [&] { return tv::CreateViewModel(type, page_state); },
        nullptr);
  } catch (...) {
    KLOG(1) << "KEVDAViewModelOf failed with an exception, type = " << type;
    return nullptr;
  }
}

QUENMARK_EXPORT void KEVDAViewModelHandle(void* handle,
                                          int action_id,
                                          const char* params_json) {
  try {
    IDL_LOG(6) << " KEVDAViewModelHandle, vm_id" << HandleNumber(handle)
               << ",action:" << action_id << ",str_params:"
               << (params_json ? kevda::MaskIdentifyingValue(params_json)
                               : std::string("nullptr"));
    std::optional<std::string> params;
    if (params_json)
      params.emplace(params_json);
    tv::PostToMainLooper(
        FROM_HERE, [handle, action_id, params = std::move(params)] {
          tv::HandleAction(handle, action_id, params ? &*params : nullptr);
        });
  } catch (...) {
    KLOG(1) << "KEVDAViewModelHandle failed with an exception, action = "
            << action_id;
  }
}

QUENMARK_EXPORT void KEVDAViewModelObserveState(void* handle,
                                                int state_id,
                                                KEVDAJsonCallback callback,
                                                tv::ArcDescriptor* descriptor) {
  tv::PendingDescriptor pending(descriptor);
  try {
    IDL_LOG(6) << " KEVDAViewModelObserveState, vm_id" << HandleNumber(handle)
               << ",state_id:" << state_id;
    // A refusal that can be told here releases the descriptor before the
    // call returns: the host may free what its context points at as soon as
    // it sees the refusal. The main looper's step checks again, for a handle
    // released in between.
    if (!tv::IsValidViewModel(handle) || !callback || !descriptor ||
        !tv::HasViewModelWrapper(handle)) {
      return;  // `pending` releases it
    }
    // A new observer gets the current value at once, and the page reads its
    // state as soon as this returns: the registration runs on the main
    // looper (inline when the caller is on it) and the call waits for it, so
    // the first value, or the release of a refused id, has come before the
    // return. A looper that drops the task unrun releases the descriptor
    // through `pending` all the same.
    tv::RunOnMainLooperAndWait(
        FROM_HERE,
        [handle, state_id, callback, pending = std::move(pending)]() mutable {
          tv::ObserveState(handle, state_id, callback, pending.Take());
        });
  } catch (...) {
    KLOG(1) << "KEVDAViewModelObserveState failed with an exception, state = "
            << state_id;
  }
}

QUENMARK_EXPORT void KEVDAViewModelPageLifecycleChanged(void* handle,
                                                        int page_state) {
  try {
    IDL_LOG(6) << " KEVDAViewModelOnPageLifecycleChanged, vm_id"
               << HandleNumber(handle) << ",state_id:" << page_state;
    tv::PostToMainLooper(FROM_HERE, [handle, page_state] {
      tv::ChangePageLifecycle(handle, page_state);
    });
  } catch (...) {
    KLOG(1) << "KEVDAViewModelPageLifecycleChanged failed with an exception";
  }
}

QUENMARK_EXPORT bool KEVDAViewModelRelease(void* handle) {
  try {
    IDL_LOG(6) << " remove vm instance, vm_id" << HandleNumber(handle);
    return tv::CallOnMainLooper(
        FROM_HERE, [handle] { return tv::ReleaseViewModel(handle); }, false);
  } catch (...) {
    KLOG(1) << "KEVDAViewModelRelease failed with an exception";
    return false;
  }
}

}  // extern "C"
