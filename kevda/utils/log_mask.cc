#include "kevda/utils/log_mask.h"

#include <algorithm>
#include <cctype>

namespace kevda {

std::string MaskIdentifyingValue(std::string_view value) {
  if (value.empty())
    return {};
  return "***(" + std::to_string(value.size()) + ")";
}

bool IsIdentifyingKey(std::string_view key) {
  std::string lower(key);
  std::transform(
      lower.begin(), lower.end(), lower.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::string_view kMarkers[] = {
      "lorvid", "device", "user", "uid",    "token",    "ticket",  "app_key",
      "cookie", "secret", "auth", "passwd", "password", "session",
  };
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view marker) {
                       return lower.find(marker) != std::string::npos;
                     });
}

}  // namespace kevda
