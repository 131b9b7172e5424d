#include "base/json/internal/json_text.h"

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base::json::internal {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";
constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<bool, 256> MakeEscapeTable() {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c)
    table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}
constexpr std::array<bool, 256> kNeedsEscape = MakeEscapeTable();

void AppendEscaped(unsigned char c, std::string* out) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      char escape[6] = {
          '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      out->append(escape, sizeof(escape));
    }
  }
}

// Whether any of the 8 bytes of `word` is a control character, a quote or a
// backslash (bit tricks on the whole word; exact, no false positives).
bool WordNeedsEscape(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  auto has_zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHighBits; };
  uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighBits;
  return below_space || has_zero_byte(word ^ (kOnes * '"')) ||
         has_zero_byte(word ^ (kOnes * '\\'));
}

// The position of the first byte at or after `i` that may need an escape,
// looked for 16 bytes at a time; the tail shorter than that is left to the
// caller (the returned position is then where the tail starts).
size_t SkipPlainBlocks(std::string_view text, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (i + 16 <= text.size()) {
    const __m128i bytes =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    // Unsigned bytes up to 0x1F are those that max(byte, 0x1F) leaves alone.
    const __m128i control =
        _mm_cmpeq_epi8(_mm_max_epu8(bytes, last_control), last_control);
    const __m128i special =
        _mm_or_si128(control, _mm_or_si128(_mm_cmpeq_epi8(bytes, quote),
                                           _mm_cmpeq_epi8(bytes, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0)
      return i +
             static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  return i;
}

// Appends text known to be valid UTF-8, escaping what JSON requires.
void AppendValidText(std::string_view text, std::string* out) {
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    i = SkipPlainBlocks(text, i);
    if (i >= text.size())
      break;
    if (i + 8 <= text.size()) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, sizeof(word));
      if (!WordNeedsEscape(word)) {
        i += 8;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(text[i++]);
    if (!kNeedsEscape[c])
      continue;
    out->append(text.data() + run_start, i - 1 - run_start);
    AppendEscaped(c, out);
    run_start = i;
  }
  out->append(text.data() + run_start, text.size() - run_start);
}

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at `text[i]`, or 0 when the bytes
// there do not start one (overlong forms, surrogates and values above
// U+10FFFF are not well-formed).
size_t WellFormedLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) -> unsigned char {
    return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
  };
  unsigned char lead = byte(0);
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return IsContinuation(byte(1)) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned char second = byte(1);
    unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : 0xBF;
    if (second < low || second > high)
      return 0;
    return IsContinuation(byte(2)) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned char second = byte(1);
    unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
    if (second < low || second > high)
      return 0;
    return IsContinuation(byte(2)) && IsContinuation(byte(3)) ? 4 : 0;
  }
  return 0;
}

// Appends text that is not valid UTF-8: every byte that does not belong to a
// well-formed sequence becomes U+FFFD.
void AppendRepairedText(std::string_view text, std::string* out) {
  size_t i = 0;
  while (i < text.size()) {
    size_t length = WellFormedLength(text, i);
    if (length == 0) {
      out->append(kReplacementCharacter);
      ++i;
    } else if (length == 1) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (kNeedsEscape[c]) {
        AppendEscaped(c, out);
      } else {
        out->push_back(static_cast<char>(c));
      }
      ++i;
    } else {
      out->append(text.data() + i, length);
      i += length;
    }
  }
}

template <typename T>
void AppendWithCharConv(T value, std::string* out) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  out->append(buffer, result.ptr);
}

}  // namespace

void AppendQuoted(std::string_view text, std::string* out) {
  out->push_back('"');
  if (simdjson::validate_utf8(text.data(), text.size())) {
    AppendValidText(text, out);
  } else {
    AppendRepairedText(text, out);
  }
  out->push_back('"');
}

void AppendInt64(int64_t value, std::string* out) {
  AppendWithCharConv(value, out);
}

void AppendUint64(uint64_t value, std::string* out) {
  AppendWithCharConv(value, out);
}

void AppendDouble(double value, std::string* out) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  std::string_view text(buffer, result.ptr - buffer);
  out->append(text);
  if (text.find_first_of(".e") == std::string_view::npos)
    out->append(".0");
}

void AppendNewLineAndIndent(int depth, std::string* out) {
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

}  // namespace base::json::internal
