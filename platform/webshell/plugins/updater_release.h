// The updater's release description and versions. Internal to
// webshell/plugins.
//
// A release description is a JSON object:
//   version (or name)  the offered version; leading "v"s are dropped
//   notes, pub_date    optional; pub_date is an RFC 3339 time
//   platforms          optional: {"<target>-<arch>": {url, signature}}
//   url, signature     the package when there is no `platforms`
// `signature` is the Base64 of the package's minisign signature file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"

namespace webshell::plugins {

// A semantic version: major.minor.patch[-pre-release][+build].
struct SemVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;

  // nullopt, with `error` set, when `text` is not a semantic version.
  static std::optional<SemVersion> Parse(std::string_view text,
                                         std::string* error);
  std::string ToString() const;
};

// Semantic-version order (major, minor, patch, then pre-release, a version
// without one ranking higher); versions that differ only in build metadata
// are ordered by it, none ranking lowest. <0, 0 or >0.
int CompareVersions(const SemVersion& a, const SemVersion& b);

struct UpdateRelease {
  SemVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The whole description as it came.
  base::json::JsonValue raw;
};

// Reads a release description; nullopt, with `error` set, when it does not
// have the form above.
std::optional<UpdateRelease> ParseUpdateRelease(const base::json::JsonValue& json,
                                                std::string* error);

// The package address and signature for `platform_key` ("linux-x86_64"):
// from `platforms` when the description has it, else its top-level ones.
// false, with `error` set, when `platforms` has no such entry.
bool FindUpdatePackage(const UpdateRelease& release,
                       const std::string& platform_key, std::string* url,
                       std::string* signature, std::string* error);

}  // namespace webshell::plugins
