#include "kestrand/core/internal/util/base64.h"

namespace kestrand {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int ValueOf(char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

void Base64Encode(const unsigned char* data, size_t length, std::string* out) {
  if (!out)
    return;
  std::string text;
  text.reserve((length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const uint32_t b0 = data[i];
    const uint32_t b1 = i + 1 < length ? data[i + 1] : 0;
    const uint32_t b2 = i + 2 < length ? data[i + 2] : 0;
    const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
    text += kAlphabet[(group >> 18) & 63];
    text += kAlphabet[(group >> 12) & 63];
    text += i + 1 < length ? kAlphabet[(group >> 6) & 63] : '=';
    text += i + 2 < length ? kAlphabet[group & 63] : '=';
  }
  *out = std::move(text);
}

bool Base64Decode(const char* text, size_t length, std::string* out) {
  if (!out)
    return false;
  if (length == 0) {
    out->clear();
    return true;
  }
  if (!text || length < 4 || length % 4 != 0)
    return false;
  size_t padding = 0;
  if (text[length - 1] == '=')
    padding = text[length - 2] == '=' ? 2 : 1;
  std::string bytes;
  bytes.reserve(length / 4 * 3);
  for (size_t i = 0; i < length; i += 4) {
    uint32_t group = 0;
    for (size_t j = 0; j < 4; ++j) {
      const size_t at = i + j;
      int value = 0;
      if (at >= length - padding) {
        value = 0;
      } else {
        value = ValueOf(text[at]);
        if (value < 0)
          return false;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>((group >> 16) & 0xff);
    bytes += static_cast<char>((group >> 8) & 0xff);
    bytes += static_cast<char>(group & 0xff);
  }
  bytes.resize(bytes.size() - padding);
  *out = std::move(bytes);
  return true;
}

}  // namespace kestrand
