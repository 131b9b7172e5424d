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
#include "kevda/framework/interfaces/localization.h"
#include "kevda/framework/runtime/service.h"

namespace kevda {

class LocalizationService : public CoreService, public LocalizationReader {
 public:
  ~LocalizationService() override = default;
  void OnInit() override {}
  void OnUnInit() override {}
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

}  // namespace kevda
