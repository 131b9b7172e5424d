/*
 * Bounds and escapes text for logging through base::log::OutsideTextForLog, with kLogExcerptBytes
 * as limit.
 */
#include "kevda/services/chat/protocols/log_excerpt.h"

#include "base/log/outside_text.h"

namespace kevda {

std::string LogExcerpt(std::string_view text) {
  return base::log::OutsideTextForLog(text, kLogExcerptBytes);
}

}  // namespace kevda
