// Paths as a log line may show them: under the user's home folder from "~",
// so that the line does not name the user.
#pragma once

#include <string>
#include <string_view>

namespace base::file {

// `value` with the home folder (HOME) at its start shown as "~"; anything
// else, a sibling such as "/home/ann2" of "/home/ann" too, unchanged.
std::string HomeMaskedPath(std::string_view value);

}  // namespace base::file
