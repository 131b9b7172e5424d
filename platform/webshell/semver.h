// Semantic versions (MAJOR.MINOR.PATCH[-PRE-RELEASE][+BUILD]), read and
// ordered by the rules of Semantic Versioning 2.0.0. The one reader of
// versions for the framework's updater and the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webshell {

struct SemVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  // Dot-separated identifiers; empty when the part is absent.
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // The whole text must be a version: no leading "v", no spaces, numbers
  // without leading zeros up to 2^64-1, identifiers of [0-9A-Za-z-], none
  // empty, numeric pre-release identifiers without leading zeros. nullopt,
  // with `error` set (naming the text), otherwise.
  static std::optional<SemVersion> Parse(std::string_view text,
                                         std::string* error);

  std::string ToString() const;
  // The identifiers joined with dots ("" when absent).
  std::string PreReleaseText() const;
  std::string BuildText() const;
};

// Precedence: <0, 0 or >0. Build metadata takes no part, so "1.5.0+1" and
// "1.5.0" rank the same.
int CompareVersions(const SemVersion& a, const SemVersion& b);

}  // namespace webshell
