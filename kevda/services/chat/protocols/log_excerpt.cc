#include "kevda/services/chat/protocols/log_excerpt.h"

#include "base/log/log_writer.h"

namespace kevda {

std::string LogExcerpt(std::string_view text) {
  if (text.size() <= kLogExcerptBytes)
    return std::string(text);
  std::string excerpt(
      text.substr(0, base::log::Utf8CutLength(text, kLogExcerptBytes)));
  excerpt += "... (";
  excerpt += std::to_string(text.size());
  excerpt += " bytes)";
  return excerpt;
}

}  // namespace kevda
