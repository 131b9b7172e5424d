#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/localization/localization_service.h"

namespace kevda {

// The handle that posted tasks hold weakly: it outlives neither the service
// nor its pointer back to it.
class LocalizationServiceImplWrapper {
 public:
  explicit LocalizationServiceImplWrapper(LocalizationServiceImpl* service)
      : service_(service) {}
  LocalizationServiceImpl* service() const { return service_; }
  void Reset() { service_ = nullptr; }

 private:
  LocalizationServiceImpl* service_;
};

void RegisterLocalizationServices() {
  RegisterService<LocalizationService, LocalizationServiceImpl>();
}

LocalizationServiceImpl::LocalizationServiceImpl()
    : current_language_tag_(kDefaultLanguageTag),
      wrapper_(std::make_shared<LocalizationServiceImplWrapper>(this)) {}

LocalizationServiceImpl::~LocalizationServiceImpl() {
  wrapper_->Reset();
  wrapper_.reset();
}

std::string LocalizationServiceImpl::GetCurrentLanguageTag() {
  std::lock_guard lock(tag_mutex_);
  return current_language_tag_;
}

void LocalizationServiceImpl::AddLocalizationChangeListener(
    LocalizationChangeListener* listener) {
  CHECK_ON_LOOPER(checker_, "AddLocalizationChangeListener");
  if (!listener) {
    KLOG(1) << "listener is nullptr";
    return;
  }
  if (!listeners_.insert(listener).second) {
    KLOG(1) << "listener is already added";
  }
}

void LocalizationServiceImpl::RemoveLocalizationChangeListener(
    LocalizationChangeListener* listener) {
  CHECK_ON_LOOPER(checker_, "RemoveLocalizationChangeListener");
  listeners_.erase(listener);
}

void LocalizationServiceImpl::SetCurrentLanguageTag(std::string language_tag) {
  std::weak_ptr<LocalizationServiceImplWrapper> weak = wrapper_;
  auto looper = base::threading::LooperThread::MainLooper();
  if (!looper)
    return;  // no runtime: nothing could ever apply the change
  looper->PostTask(FROM_HERE, [weak, tag = std::move(language_tag)] {
    auto wrapper = weak.lock();
    if (wrapper && wrapper->service())
      wrapper->service()->SetCurrentLanguageTagInMainLooper(tag);
  });
}

void LocalizationServiceImpl::SetCurrentLanguageTagInMainLooper(
    const std::string& language_tag) {
  CHECK_ON_LOOPER(checker_, "SetCurrentLanguageTagInMainLooper");
  if (GetCurrentLanguageTag() == language_tag) {
    KLOG(6) << "SetCurrentLanguageTag: " << language_tag
            << " is same as current language tag";
    return;
  }
  NotifyLanguageChange(language_tag);
}

void LocalizationServiceImpl::NotifyLanguageChange(
    const std::string& language_tag) {
  CHECK_ON_LOOPER(checker_, "NotifyLanguageChange");
  KLOG(6) << "NotifyLanguageChange: " << language_tag;
  {
    std::lock_guard lock(tag_mutex_);
    current_language_tag_ = language_tag;
  }
  // Over a snapshot, skipping listeners removed meanwhile, so that a listener
  // that removes itself (or another) from its notification is harmless.
  const std::set<LocalizationChangeListener*> snapshot = listeners_;
  for (LocalizationChangeListener* listener : snapshot) {
    if (listeners_.count(listener))
      listener->OnLanguageChanged(language_tag);
  }
}

}  // namespace kevda
