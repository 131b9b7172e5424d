/*
 * Decides from a key's name how its value may appear in a log line. ConfigValueForLog asks
 * IsIdentifyingKey, then either replaces the value with its length or passes it on to have the
 * home folder shortened.
 */
#include "kevda/framework/runtime/log_mask.h"

#include "base/file/home_path.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace kevda {

std::string MaskIdentifyingValue(std::string_view value) {
  if (value.empty())
    return {};
  return "***(" + std::to_string(value.size()) + ")";
}

bool IsIdentifyingKey(std::string_view key) {
  std::string lower(key);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(
      lower.begin(), lower.end(), lower.begin(),
      [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Entries must be lower case, as they are searched for in the lowered key: "App_UID" becomes
  // "app_uid" and matches "uid".
  static constexpr std::string_view kMarkers[] = {
      "lorvid", "device", "user", "uid",    "token",    "ticket",  "app_key",
      "cookie", "secret", "auth", "passwd", "password", "session",
  };
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view marker) {
                       return lower.find(marker) != std::string::npos;
                     });
}

std::string HomeMaskedPath(std::string_view value) {
  return base::file::HomeMaskedPath(value);
}

std::string ConfigValueForLog(std::string_view key, std::string_view value) {
  return IsIdentifyingKey(key) ? MaskIdentifyingValue(value)
                               : HomeMaskedPath(value);
}

}  // namespace kevda
