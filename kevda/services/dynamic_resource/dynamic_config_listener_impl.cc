/*
 * Forwards the client's data notifications to two optional callbacks. Added, changed and deleted
 * keys all end in CallKey, which passes on the key alone, so the receiver has to look up the value
 * itself. A successful local load runs the all-keys callback instead. The setters and the
 * notifying threads share the two callback pointers under one mutex.
 */
#include "kevda/services/dynamic_resource/dynamic_config_listener_impl.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/framework/runtime/log_mask.h"

namespace kevda::dynamic_resource {

// No looper check: its callbacks are guarded by its mutex; the client notifies
// from its own threads.

void DynamicConfigListenerImpl::SetKeyCallback(
    std::shared_ptr<KeyCallback> callback) {
  std::lock_guard lock(mutex_);
  // The previous callback may be destroyed here with the mutex held, so destroying what it
  // captured must not call back into this object.
  key_callback_ = std::move(callback);
}

void DynamicConfigListenerImpl::SetAllKeysCallback(
    std::shared_ptr<AllKeysCallback> callback) {
  std::lock_guard lock(mutex_);
  all_keys_callback_ = std::move(callback);
}

void DynamicConfigListenerImpl::ClearKeyCallback() {
  std::lock_guard lock(mutex_);
  key_callback_.reset();
}

void DynamicConfigListenerImpl::ClearAllKeysCallback() {
  std::lock_guard lock(mutex_);
  all_keys_callback_.reset();
}

// The callbacks run outside the lock: they call the per-key listeners.
void DynamicConfigListenerImpl::CallKey(const std::string& key) {
  std::shared_ptr<KeyCallback> callback;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the callback alive while it runs. A concurrent ClearKeyCallback therefore
    // does not stop a call that has already taken its copy.
    callback = key_callback_;
  }
  // Both checks count: the pointer may be null, and calling an empty std::function throws.
  if (callback && *callback)
    (*callback)(key);
}

void DynamicConfigListenerImpl::OnDataAdd(std::string key,
                                          kestrand::KestrandData) {
  KLOG(6) << "DynamicConfigListenerImpl OnDataAdd key:" << key;
  CallKey(key);
}

void DynamicConfigListenerImpl::OnDataChange(std::string key,
                                             kestrand::KestrandData old_value,
                                             kestrand::KestrandData new_value) {
  // Values of identifying keys are masked; paths under home shortened.
  KLOG(6) << "DynamicConfigListenerImpl OnDataChange key:" << key << ", value ["
          << ConfigValueForLog(key, old_value.config_value) << "] ----> ["
          << ConfigValueForLog(key, new_value.config_value) << "]";
  CallKey(key);
}

void DynamicConfigListenerImpl::OnDataDelete(std::string key) {
  KLOG(6) << "DynamicConfigListenerImpl OnDataDelete key:" << key;
  CallKey(key);
}

// Biz data belongs to no single key, and neither callback is told of it.
void DynamicConfigListenerImpl::OnBizDataUpdate(const std::string&) {}

void DynamicConfigListenerImpl::OnAllDataUpdated() {
  KLOG(6) << "DynamicConfigListenerImpl OnAllDataUpdated";
}

void DynamicConfigListenerImpl::OnLocalDataInitComplete(int32_t error_code) {
  KLOG(6) << "DynamicConfigListenerImpl OnLocalDataInitComplete error_code -> "
          << error_code;
  // A failed load, such as one without a store, leaves the all-keys callback uncalled.
  if (error_code != 0)
    return;
  std::shared_ptr<AllKeysCallback> callback;
  {
    std::lock_guard lock(mutex_);
    callback = all_keys_callback_;
  }
  if (callback && *callback)
    (*callback)();
}

}  // namespace kevda::dynamic_resource
