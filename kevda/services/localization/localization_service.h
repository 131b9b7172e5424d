// The localization service (core service 8): the user-interface language of
// the application as one language tag, and the listeners told when it
// changes.
//
// The tag is "zh-CN" until the application's language setting is applied; it
// is neither validated nor normalised here and not kept across restarts.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/threading/looper_checker.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class LocalizationChangeListener {
 public:
  virtual ~LocalizationChangeListener() = default;
  virtual void OnLanguageChanged(const std::string& language_tag) = 0;
};

class LocalizationService : public CoreService {
 public:
  ~LocalizationService() override = default;
  void OnInit() override {}
  void OnUnInit() override {}

  virtual std::string GetCurrentLanguageTag() = 0;
  // Listeners are not owned and are called on the main looper's thread in
  // ascending pointer order; a listener removes itself before it is
  // destroyed. One removed during a notification is not called after its
  // removal; one added during a notification waits for the next change.
  virtual void AddLocalizationChangeListener(
      LocalizationChangeListener* listener) = 0;
  virtual void RemoveLocalizationChangeListener(
      LocalizationChangeListener* listener) = 0;
};

class LocalizationServiceImplWrapper;

// GetCurrentLanguageTag and SetCurrentLanguageTag are for any thread (a lock,
// and a hand-over to the main looper). Main looper: the listener set belongs
// there, where changes are announced; adding, removing and announcing check
// it.
class LocalizationServiceImpl : public LocalizationService {
 public:
  LocalizationServiceImpl();
  ~LocalizationServiceImpl() override;

  std::string GetCurrentLanguageTag() override;
  void AddLocalizationChangeListener(
      LocalizationChangeListener* listener) override;
  void RemoveLocalizationChangeListener(
      LocalizationChangeListener* listener) override;

  // Callable from any thread. Returns at once: the change is applied later
  // on the main looper, in posting order, and only a tag that differs from
  // the current one (byte for byte) is announced. Dropped when the service
  // is gone by then.
  void SetCurrentLanguageTag(std::string language_tag);

 private:
  friend class LocalizationServiceImplWrapper;

  void SetCurrentLanguageTagInMainLooper(const std::string& language_tag);
  void NotifyLanguageChange(const std::string& language_tag);

  // Written on the main looper only; the lock lets other threads (request
  // headers) read it too.
  mutable std::mutex tag_mutex_;
  std::string current_language_tag_;
  const base::threading::LooperChecker checker_{"LocalizationService"};
  std::set<LocalizationChangeListener*> listeners_;
  std::shared_ptr<LocalizationServiceImplWrapper> wrapper_;
};

// Puts the localization service into the registry's factory table.
void RegisterLocalizationServices();

namespace utils {
// The user-interface language tag; "zh-CN" when there is no localization
// service. Every part that needs the interface language asks here.
std::string GetCurrentLanguageTag();
}  // namespace utils

}  // namespace kevda
