#include "kevda/util/photo_address_for_log.h"

#include <cctype>

#include "kevda/framework/runtime/log_mask.h"

namespace kevda {

namespace {

bool IsWebAddress(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// ".png" of "/x/q.png"; empty without a plain short extension.
std::string_view Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos ||
      (slash != std::string_view::npos && dot < slash) || path.size() - dot > 6)
    return {};
  for (char c : path.substr(dot + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c)))
      return {};
  }
  return path.substr(dot);
}

}  // namespace

std::string PhotoAddressForLog(std::string_view url) {
  if (url.empty())
    return std::string();
  if (!IsWebAddress(url))
    return MaskIdentifyingValue(url) + std::string(Extension(url));
  const size_t cut = url.find_first_of("?#");
  if (cut == std::string_view::npos)
    return std::string(url);
  return std::string(url.substr(0, cut + 1)) +
         MaskIdentifyingValue(url.substr(cut + 1));
}

}  // namespace kevda
