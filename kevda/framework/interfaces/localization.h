// What the folders below the services read of the user-interface language:
// the localization service implements LocalizationReader.
#pragma once

#include <string>

#include "kevda/framework/runtime/service_accessors.h"

namespace kevda {

// The tag until the application's language setting is applied, and the one
// read when there is no localization service.
inline constexpr char kDefaultLanguageTag[] = "zh-CN";

class LocalizationChangeListener {
 public:
  virtual ~LocalizationChangeListener() = default;
  virtual void OnLanguageChanged(const std::string& language_tag) = 0;
};

class LocalizationReader {
 public:
  virtual std::string GetCurrentLanguageTag() = 0;
  // Listeners are not owned and are called on the main looper's thread in
  // ascending pointer order; a listener removes itself before it is
  // destroyed. One removed during a notification is not called after its
  // removal; one added during a notification waits for the next change.
  virtual void AddLocalizationChangeListener(
      LocalizationChangeListener* listener) = 0;
  virtual void RemoveLocalizationChangeListener(
      LocalizationChangeListener* listener) = 0;

 protected:
  // The service owns itself; nobody deletes it through this interface.
  ~LocalizationReader() = default;
};

// The localization service as its reader; null when there is none.
inline LocalizationReader* QueryLocalizationReader() {
  return QueryServiceInterfaceOf<LocalizationReader, LocalizationService>();
}

namespace utils {
// The user-interface language tag; kDefaultLanguageTag when there is no
// localization service. Every part that needs the interface language asks
// here.
std::string GetCurrentLanguageTag();
}  // namespace utils

}  // namespace kevda
