// An image held for a page: 8-bit RGBA, rows top to bottom, no padding.
// Internal to webshell/plugins.
#pragma once

#include <cstdint>
#include <vector>

namespace webshell::plugins {

struct Image {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

}  // namespace webshell::plugins
