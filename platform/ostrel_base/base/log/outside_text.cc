#include "base/log/outside_text.h"

#include <cstdint>

namespace base::log {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0 when
// it does not start with one (overlong forms, surrogates and code points
// above U+10FFFF are not valid).
size_t Utf8SequenceLength(std::string_view text, uint32_t* code_point) {
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char lead = byte(0);
  size_t length = 0;
  uint32_t value = 0;
  uint32_t minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length)
    return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80)
      return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF ||
      (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  *code_point = value;
  return length;
}

void AppendHex(std::string& out, uint32_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHex[(value >> shift) & 0xF];
}

// The escaped form of the character or byte at the start of `text`; sets
// `*consumed` to the bytes it stands for.
std::string EscapedHead(std::string_view text, size_t* consumed) {
  const unsigned char lead = static_cast<unsigned char>(text[0]);
  std::string out;
  *consumed = 1;
  if (lead < 0x80) {
    switch (lead) {
      case '\\':
        return "\\\\";
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        break;
    }
    if (lead < 0x20 || lead == 0x7F) {
      out = "\\x";
      AppendHex(out, lead, 2);
      return out;
    }
    return std::string(1, static_cast<char>(lead));
  }
  uint32_t code_point = 0;
  const size_t length = Utf8SequenceLength(text, &code_point);
  if (length == 0) {
    out = "\\x";
    AppendHex(out, lead, 2);
    return out;
  }
  *consumed = length;
  if (code_point <= 0x9F || code_point == 0x2028 || code_point == 0x2029) {
    out = "\\u{";
    AppendHex(out, code_point, 4);
    out += '}';
    return out;
  }
  return std::string(text.substr(0, length));
}

}  // namespace

std::string OutsideTextForLog(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  size_t at = 0;
  while (at < text.size()) {
    size_t consumed = 0;
    const std::string piece = EscapedHead(text.substr(at), &consumed);
    if (out.size() + piece.size() > max_bytes) {
      out += "... (";
      out += std::to_string(text.size());
      out += " bytes)";
      return out;
    }
    out += piece;
    at += consumed;
  }
  return out;
}

}  // namespace base::log
