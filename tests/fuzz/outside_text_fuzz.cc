// Outside text made fit for a log line.
//
// Input: one byte choosing the bound (0: the default), then the text.
// Contract: what comes out holds no control byte, DEL, C1 control or line
// separator and is valid UTF-8; it is no longer than the bound plus the cut
// note; when the text was not cut, undoing the escapes gives the text back
// byte for byte; when it was, what precedes the note undoes to a head of it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/outside_text.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace outside_text_fuzz {
namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return -1;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text the escapes stand for; false on an escape the rules do not make.
bool Unescape(std::string_view logged, std::string* out) {
  for (size_t i = 0; i < logged.size(); ++i) {
    if (logged[i] != '\\') {
      *out += logged[i];
      continue;
    }
    if (++i >= logged.size())
      return false;
    const char kind = logged[i];
    if (kind == '\\' || kind == 'n' || kind == 'r' || kind == 't') {
      *out += kind == '\\'  ? '\\'
              : kind == 'n' ? '\n'
              : kind == 'r' ? '\r'
                            : '\t';
    } else if (kind == 'x') {
      if (i + 2 >= logged.size() || Hex(logged[i + 1]) < 0 ||
          Hex(logged[i + 2]) < 0)
        return false;
      *out += static_cast<char>(Hex(logged[i + 1]) * 16 + Hex(logged[i + 2]));
      i += 2;
    } else if (kind == 'u') {
      if (logged.substr(i, 2) != "u{" || i + 6 >= logged.size() ||
          logged[i + 6] != '}')
        return false;
      uint32_t cp = 0;
      for (size_t k = i + 2; k < i + 6; ++k) {
        if (Hex(logged[k]) < 0)
          return false;
        cp = cp * 16 + static_cast<uint32_t>(Hex(logged[k]));
      }
      AppendUtf8(*out, cp);
      i += 6;
    } else {
      return false;
    }
  }
  return true;
}

bool IsCleanUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F)
      return false;
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 ? 2 : 0;
    if (n == 0 || b > 0xF4 || i + n > text.size())
      return false;
    uint32_t cp = b & (0xFF >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F || cp == 0x2028 ||
        cp == 0x2029)
      return false;
    i += n;
  }
  return true;
}

}  // namespace
}  // namespace outside_text_fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace outside_text_fuzz;
  fuzz::Input input(data, size);
  const uint8_t bound = input.Byte();
  const std::string_view text = input.Rest();
  const size_t max = bound == 0 ? base::log::kOutsideTextLogBytes : bound;
  const std::string logged = base::log::OutsideTextForLog(text, max);
  FUZZ_CHECK(IsCleanUtf8(logged), "a control or broken byte was logged");
  const std::string note = "... (" + std::to_string(text.size()) + " bytes)";
  const bool cut =
      logged.size() >= note.size() &&
      logged.compare(logged.size() - note.size(), note.size(), note) == 0 &&
      logged.size() - note.size() <= max;
  std::string undone;
  if (cut) {
    FUZZ_CHECK(Unescape(std::string_view(logged).substr(
                            0, logged.size() - note.size()),
                        &undone),
               "the kept head does not undo");
    FUZZ_CHECK(undone.size() < text.size() &&
                   text.compare(0, undone.size(), undone) == 0,
               "the kept head is not a head of the text");
  } else {
    FUZZ_CHECK(logged.size() <= max, "longer than the bound");
    FUZZ_CHECK(Unescape(logged, &undone), "an escape the rules do not make");
    FUZZ_CHECK(undone == text, "the escapes do not give the text back");
  }
  return 0;
}
