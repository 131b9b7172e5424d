/*
 * Prepares a URL for logging by masking what follows the first "?" or "#", while that sign itself
 * stays visible.
 */
#include "kevda/services/biz/photo_correct/photo_address_for_log.h"

#include "kevda/utils/log_mask.h"

namespace kevda {

std::string PhotoAddressForLog(std::string_view url) {
  const size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, cut + 1)) +
         MaskIdentifyingValue(url.substr(cut + 1));
}

}  // namespace kevda
