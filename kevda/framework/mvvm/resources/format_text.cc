// printf-style formatting of resource texts, one conversion at a time.
//
// The format text comes from the resources file, not from the program, so it
// is never handed to the C formatter with the whole argument list: each
// conversion is parsed, checked against the one argument it names, and
// formatted alone with that argument converted to exactly the type the
// conversion reads (long and size_t are 64 bits here). Nothing can then read
// an argument of another type or one that was not passed.
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "kevda/framework/mvvm/resources/resources.h"

namespace kevda {

namespace {

// Bounds against texts that would ask for huge outputs.
constexpr size_t kMaxFieldDigits = 4;  // width and precision below 10000
constexpr size_t kMaxOutput = 1 << 20;

enum class Length {
  kNone,
  kChar,
  kShort,
  kLong,
  kLongLong,
  kMax,
  kSize,
  kPtrdiff,
  kLongDouble
};

struct Conversion {
  std::string directive;  // "%" flags width precision length conversion
  Length length = Length::kNone;
  char conversion = 0;
  size_t position = 0;  // 1-based; 0 when not numbered
};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Reads a run of digits at `i`; false when it is longer than `max_digits`.
bool ReadNumber(std::string_view text,
                size_t& i,
                size_t max_digits,
                size_t* value) {
  size_t digits = 0;
  *value = 0;
  while (i < text.size() && IsDigit(text[i])) {
    if (++digits > max_digits)
      return false;
    *value = *value * 10 + static_cast<size_t>(text[i] - '0');
    ++i;
  }
  return true;
}

// Parses the conversion that starts after the '%' at `i`; `i` ends past it.
bool ParseConversion(std::string_view text, size_t& i, Conversion* out) {
  // Not `= "%"`: GCC 12 warns about that assignment at -O2 (a false
  // -Wrestrict).
  out->directive.assign(1, '%');
  // A number followed by '$' names the argument; otherwise digits here are
  // the width.
  size_t start = i;
  size_t digits_end = i;
  while (digits_end < text.size() && IsDigit(text[digits_end]))
    ++digits_end;
  if (digits_end > start && digits_end < text.size() &&
      text[digits_end] == '$') {
    size_t number = 0;
    if (text[start] == '0' || !ReadNumber(text, i, 3, &number))
      return false;  // argument numbers run from 1 to 999
    out->position = number;
    ++i;
  }
  while (i < text.size() &&
         std::string_view("-+ #0'").find(text[i]) != std::string_view::npos) {
    out->directive += text[i++];
  }
  size_t value = 0;
  start = i;
  if (!ReadNumber(text, i, kMaxFieldDigits, &value))
    return false;
  out->directive.append(text.substr(start, i - start));
  if (i < text.size() && text[i] == '.') {
    out->directive += text[i++];
    start = i;
    if (!ReadNumber(text, i, kMaxFieldDigits, &value))
      return false;
    out->directive.append(text.substr(start, i - start));
  }
  // '*' (a width or precision taken from an argument) falls through to the
  // conversion check below and is refused there.
  auto take = [&](std::string_view modifier, Length length) {
    if (text.substr(i, modifier.size()) != modifier)
      return false;
    out->directive.append(modifier);
    out->length = length;
    i += modifier.size();
    return true;
  };
  (void)(take("hh", Length::kChar) || take("h", Length::kShort) ||
         take("ll", Length::kLongLong) || take("l", Length::kLong) ||
         take("L", Length::kLongDouble) || take("j", Length::kMax) ||
         take("z", Length::kSize) || take("t", Length::kPtrdiff));
  if (i >= text.size())
    return false;
  out->conversion = text[i++];
  out->directive += out->conversion;
  return std::string_view("diuoxXcsfFeEgGaA").find(out->conversion) !=
         std::string_view::npos;
}

template <typename V>
bool Append(const std::string& directive, V value, std::string* out) {
  const int measured = std::snprintf(nullptr, 0, directive.c_str(), value);
  if (measured < 0)
    return false;  // never a length
  const size_t length = static_cast<size_t>(measured);
  if (length > kMaxOutput - out->size())
    return false;
  std::string piece(length + 1, '\0');
  const int written =
      std::snprintf(piece.data(), piece.size(), directive.c_str(), value);
  if (written != measured)
    return false;
  piece.resize(length);
  out->append(piece);
  return true;
}

bool IsInteger(const FormatArg& arg) {
  return arg.kind == FormatArg::Kind::kSigned ||
         arg.kind == FormatArg::Kind::kUnsigned;
}

int64_t AsSigned(const FormatArg& arg) {
  return arg.kind == FormatArg::Kind::kSigned
             ? arg.signed_value
             : static_cast<int64_t>(arg.unsigned_value);
}

uint64_t AsUnsigned(const FormatArg& arg) {
  return arg.kind == FormatArg::Kind::kUnsigned
             ? arg.unsigned_value
             : static_cast<uint64_t>(arg.signed_value);
}

bool AppendInteger(const Conversion& c,
                   const FormatArg& arg,
                   std::string* out) {
  // The bytes the conversion reads; char and short arguments arrive as int.
  size_t reads = sizeof(int);
  switch (c.length) {
    case Length::kNone:
    case Length::kChar:
    case Length::kShort:
      break;
    case Length::kLong:
      reads = sizeof(long);
      break;
    case Length::kLongLong:
      reads = sizeof(long long);
      break;
    case Length::kMax:
      reads = sizeof(intmax_t);
      break;
    case Length::kSize:
      reads = sizeof(size_t);
      break;
    case Length::kPtrdiff:
      reads = sizeof(ptrdiff_t);
      break;
    case Length::kLongDouble:
      return false;
  }
  if (!IsInteger(arg) || arg.size > reads)
    return false;
  const bool is_signed = c.conversion == 'd' || c.conversion == 'i';
  switch (c.length) {
    case Length::kNone:
    case Length::kChar:
    case Length::kShort:
      return is_signed
                 ? Append(c.directive, static_cast<int>(AsSigned(arg)), out)
                 : Append(c.directive, static_cast<unsigned>(AsUnsigned(arg)),
                          out);
    case Length::kLong:
      return is_signed
                 ? Append(c.directive, static_cast<long>(AsSigned(arg)), out)
                 : Append(c.directive,
                          static_cast<unsigned long>(AsUnsigned(arg)), out);
    case Length::kLongLong:
      return is_signed
                 ? Append(c.directive, static_cast<long long>(AsSigned(arg)),
                          out)
                 : Append(c.directive,
                          static_cast<unsigned long long>(AsUnsigned(arg)),
                          out);
    case Length::kMax:
      return is_signed ? Append(c.directive,
                                static_cast<intmax_t>(AsSigned(arg)), out)
                       : Append(c.directive,
                                static_cast<uintmax_t>(AsUnsigned(arg)), out);
    case Length::kSize:
      return is_signed ? Append(c.directive,
                                static_cast<ptrdiff_t>(AsSigned(arg)), out)
                       : Append(c.directive,
                                static_cast<size_t>(AsUnsigned(arg)), out);
    case Length::kPtrdiff:
      return is_signed ? Append(c.directive,
                                static_cast<ptrdiff_t>(AsSigned(arg)), out)
                       : Append(c.directive,
                                static_cast<size_t>(AsUnsigned(arg)), out);
    case Length::kLongDouble:
      break;
  }
  return false;
}

bool AppendConversion(const Conversion& c,
                      const FormatArg& arg,
                      std::string* out) {
  switch (c.conversion) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return AppendInteger(c, arg, out);
    case 'c':
      // Narrow characters only.
      if (c.length != Length::kNone || !IsInteger(arg) ||
          arg.size > sizeof(int))
        return false;
      return Append(c.directive, static_cast<int>(AsSigned(arg)), out);
    case 's':
      if (c.length != Length::kNone || arg.kind != FormatArg::Kind::kText)
        return false;
      return Append(c.directive, arg.text.c_str(), out);
    default:  // floating conversions
      if (arg.kind != FormatArg::Kind::kFloating)
        return false;
      if (c.length == Length::kLongDouble)
        return Append(c.directive, arg.floating_value, out);
      if (c.length != Length::kNone && c.length != Length::kLong)
        return false;
      return Append(c.directive, static_cast<double>(arg.floating_value), out);
  }
}

}  // namespace

bool FormatResourceText(std::string_view format,
                        const std::vector<FormatArg>& args,
                        std::string* out) {
  if (!out)
    return false;
  out->clear();
  std::string result;
  size_t next = 0;  // the next argument of unnumbered conversions
  bool numbered = false;
  bool unnumbered = false;
  size_t i = 0;
  while (i < format.size()) {
    const size_t percent = format.find('%', i);
    const size_t literal_end =
        percent == std::string_view::npos ? format.size() : percent;
    if (literal_end - i > kMaxOutput - result.size())
      return false;
    result.append(format.substr(i, literal_end - i));
    if (percent == std::string_view::npos)
      break;
    i = percent + 1;
    if (i < format.size() && format[i] == '%') {
      result += '%';
      ++i;
      continue;
    }
    Conversion conversion;
    if (!ParseConversion(format, i, &conversion))
      return false;
    size_t index = 0;
    if (conversion.position) {
      numbered = true;
      index = conversion.position - 1;
    } else {
      unnumbered = true;
      index = next++;
    }
    if (numbered && unnumbered)
      return false;
    if (index >= args.size())
      return false;
    if (!AppendConversion(conversion, args[index], &result))
      return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace kevda
