#include "kevda/framework/interfaces/localization.h"

namespace kevda::utils {

std::string GetCurrentLanguageTag() {
  LocalizationReader* reader = QueryLocalizationReader();
  return reader ? reader->GetCurrentLanguageTag()
                : std::string(kDefaultLanguageTag);
}

}  // namespace kevda::utils
