// Version texts of the shell and of release descriptions (SemVer 2.0.0).
//
// Contract: a text is accepted exactly when it follows the SemVer 2.0.0
// grammar with numbers that fit 64 bits, and then its parts are the ones
// written; a version written back from its parts reads as the same version.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/app_context.h"
#include "fuzz_check.h"

using tavelin::config::SemVer;

namespace semver_fuzz {

bool IsDigits(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// A numeric part: "0" or digits without a leading zero, within 64 bits.
bool ReadNumber(std::string_view s, uint64_t* out) {
  if (!IsDigits(s) || (s.size() > 1 && s[0] == '0'))
    return false;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos)
      return out;
    start = at + 1;
  }
}

bool IsIdentifier(std::string_view s) {
  if (s.empty())
    return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
          (c >= 'A' && c <= 'Z') || c == '-'))
      return false;
  }
  return true;
}

// The grammar of SemVer 2.0.0, read apart from the code under test.
std::optional<SemVer> Reference(std::string_view text) {
  SemVer v;
  size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (std::string_view id : Split(build, '.')) {
      if (!IsIdentifier(id))
        return std::nullopt;
    }
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    std::string_view pre = text.substr(dash + 1);
    for (std::string_view id : Split(pre, '.')) {
      if (!IsIdentifier(id))
        return std::nullopt;
      if (IsDigits(id) && id.size() > 1 && id[0] == '0')
        return std::nullopt;
    }
    v.pre_release = std::string(pre);
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = Split(text, '.');
  if (core.size() != 3 || !ReadNumber(core[0], &v.major) ||
      !ReadNumber(core[1], &v.minor) || !ReadNumber(core[2], &v.patch))
    return std::nullopt;
  return v;
}

std::string Write(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) +
                    "." + std::to_string(v.patch);
  if (!v.pre_release.empty())
    out += "-" + v.pre_release;
  if (!v.build.empty())
    out += "+" + v.build;
  return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const std::optional<SemVer> parsed =
      tavelin::config::ParseSemVer(text, &error);
  const std::optional<SemVer> expected = Reference(text);

  FUZZ_CHECK(parsed.has_value() == expected.has_value(),
             "a version was read against the SemVer grammar");
  if (!parsed) {
    FUZZ_CHECK(!error.empty(), "a refused version without a reason");
    return 0;
  }
  FUZZ_CHECK(*parsed == *expected && parsed->build == expected->build,
             "a version read as other parts than written");
  std::string again_error;
  const std::optional<SemVer> again =
      tavelin::config::ParseSemVer(Write(*parsed), &again_error);
  FUZZ_CHECK(again && *again == *parsed && again->build == parsed->build,
             "a version written back reads as another");
  return 0;
}

}  // namespace semver_fuzz
