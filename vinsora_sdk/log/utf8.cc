/*
 * Checks byte strings against the UTF-8 encoding rules and keeps an accepted string together with
 * its code point count. Assign validates before it stores or counts, because the counting loop
 * takes each sequence length from the lead byte alone.
 */
#include "vinsora_sdk/log/utf8.h"

#include <cstdint>
#include <stdexcept>

namespace vinsora::utils {

namespace {

bool InRange(uint8_t b, uint8_t low, uint8_t high) {
  return b >= low && b <= high;
}

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = p[i];
    size_t follow = 0;
    // These bounds apply to the second byte only. E0 and F0 raise low to shut out overlong forms,
    // ED lowers high to shut out surrogates, and F4 lowers it to stop at U+10FFFF.
    uint8_t low = 0x80;
    uint8_t high = 0xBF;
    if (lead <= 0x7F) {
      ++i;
      continue;
    } else if (InRange(lead, 0xC2, 0xDF)) {
      // C0 and C1 would only ever start overlong forms of ASCII.
      follow = 1;
    } else if (lead == 0xE0) {
      follow = 2;
      low = 0xA0;
    } else if (lead == 0xED) {
      follow = 2;
      high = 0x9F;
    } else if (InRange(lead, 0xE1, 0xEF)) {
      follow = 2;
    } else if (lead == 0xF0) {
      follow = 3;
      low = 0x90;
    } else if (InRange(lead, 0xF1, 0xF3)) {
      follow = 3;
    } else if (lead == 0xF4) {
      follow = 3;
      high = 0x8F;
    } else {
      return false;
    }
    // Guards the reads below. For E2 82, n - i - 1 is 1 but follow is 2, so the text is refused.
    if (n - i - 1 < follow)
      return false;
    if (!InRange(p[i + 1], low, high))
      return false;
    for (size_t k = 2; k <= follow; ++k) {
      if (!InRange(p[i + k], 0x80, 0xBF))
        return false;
    }
    i += follow + 1;
  }
  return true;
}

size_t CountCodePoints(std::string_view text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const uint8_t lead = p[i];
    if (lead >= 0xF0 && lead <= 0xF7)
      i += 4;
    else if (lead >= 0xE0)
      i += 3;
    else if (lead >= 0xC0)
      i += 2;
    else
      i += 1;
  }
  return count;
}

void Utf8Text::Assign(std::string_view text) {
  if (!IsWellFormedUtf8(text))
    throw std::invalid_argument("Invalid UTF-8 string\n");
  text_.assign(text);
  count_ = CountCodePoints(text_);
}

void Utf8Text::Clear() {
  text_.clear();
  count_ = 0;
}

}  // namespace vinsora::utils
