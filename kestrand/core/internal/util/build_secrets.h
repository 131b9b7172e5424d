// What this build brings to sign pulls: the app key and the text shared
// with the service. Both are empty unless the build names them.
#pragma once

#include <string>

namespace kestrand {

std::string BuildAppKey();
std::string BuildSignText();

}  // namespace kestrand
