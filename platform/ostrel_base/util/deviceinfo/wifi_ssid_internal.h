// Inside the device information only; visible for its tests.
#pragma once

#include <string>
#include <string_view>

namespace util::deviceinfo {

// An SSID's bytes as text: UTF-8 stays, every other byte, control characters
// and the backslash itself become \xNN.
std::string SsidText(std::string_view raw);

}  // namespace util::deviceinfo
