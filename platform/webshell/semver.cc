#include "webshell/semver.h"

#include <algorithm>
#include <charconv>

namespace webshell {
namespace {

// ASCII only: the character classes of a locale have no say in versions.
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsIdentifierChar(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         c == '-';
}

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsDigit);
}

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (!IsDigits(text) || (text.size() > 1 && text[0] == '0'))
    return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Dot-separated, non-empty identifiers. In a pre-release a numeric one may
// not have a leading zero; build metadata has no such rule.
bool ParseIdentifiers(std::string_view text,
                      bool pre_release,
                      std::vector<std::string>* out) {
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (id.empty() || !std::all_of(id.begin(), id.end(), IsIdentifierChar))
      return false;
    if (pre_release && IsDigits(id) && id.size() > 1 && id[0] == '0')
      return false;
    out->emplace_back(id);
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

int ComparePreRelease(const std::vector<std::string>& a,
                      const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool a_numeric = IsDigits(a[i]);
    const bool b_numeric = IsDigits(b[i]);
    if (a_numeric && b_numeric) {
      // Without leading zeros, the longer number is the larger; any length
      // is compared exactly, without overflow.
      if (a[i].size() != b[i].size())
        return a[i].size() < b[i].size() ? -1 : 1;
      if (int c = a[i].compare(b[i]))
        return c < 0 ? -1 : 1;
    } else if (a_numeric != b_numeric) {
      return a_numeric ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return 0;
}

std::string Join(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i)
      out += '.';
    out += ids[i];
  }
  return out;
}

}  // namespace

std::optional<SemVersion> SemVersion::Parse(std::string_view text,
                                            std::string* error) {
  auto fail = [&]() -> std::optional<SemVersion> {
    if (error)
      *error = "invalid semantic version: " + std::string(text);
    return std::nullopt;
  };
  SemVersion v;
  std::string_view rest = text;
  // Build metadata begins at the first "+"; a pre-release at the first "-"
  // before it (later hyphens belong to the identifiers).
  if (const size_t plus = rest.find('+'); plus != std::string_view::npos) {
    if (!ParseIdentifiers(rest.substr(plus + 1), false, &v.build))
      return fail();
    rest = rest.substr(0, plus);
  }
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    if (!ParseIdentifiers(rest.substr(dash + 1), true, &v.pre))
      return fail();
    rest = rest.substr(0, dash);
  }
  const size_t first = rest.find('.');
  const size_t second =
      first == std::string_view::npos ? first : rest.find('.', first + 1);
  if (second == std::string_view::npos ||
      !ParseNumber(rest.substr(0, first), &v.major) ||
      !ParseNumber(rest.substr(first + 1, second - first - 1), &v.minor) ||
      !ParseNumber(rest.substr(second + 1), &v.patch)) {
    return fail();
  }
  return v;
}

std::string SemVersion::ToString() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string(patch);
  if (!pre.empty())
    out += "-" + PreReleaseText();
  if (!build.empty())
    out += "+" + BuildText();
  return out;
}

std::string SemVersion::PreReleaseText() const {
  return Join(pre);
}

std::string SemVersion::BuildText() const {
  return Join(build);
}

int CompareVersions(const SemVersion& a, const SemVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor},
                      std::pair{a.patch, b.patch}}) {
    if (x != y)
      return x < y ? -1 : 1;
  }
  // A version without a pre-release ranks above one with.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? 1 : -1;
  return ComparePreRelease(a.pre, b.pre);
}

}  // namespace webshell
