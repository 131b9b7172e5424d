/*
 * Compares text only, without resolving links or "..", and reads HOME afresh on each call.
 */
#include "base/file/home_path.h"

#include <cstdlib>

namespace base::file {

std::string HomeMaskedPath(std::string_view value) {
  const char* home = std::getenv("HOME");
  std::string_view prefix = home ? home : "";
  // Otherwise HOME "/home/ann/" would leave "x" of "/home/ann/x", which fails the slash check
  // below.
  while (prefix.size() > 1 && prefix.back() == '/')
    prefix.remove_suffix(1);
  // "/" or nothing names no user.
  if (prefix.size() <= 1 || value.substr(0, prefix.size()) != prefix)
    return std::string(value);
  std::string_view rest = value.substr(prefix.size());
  if (!rest.empty() && rest.front() != '/')
    return std::string(value);
  return "~" + std::string(rest);
}

}  // namespace base::file
