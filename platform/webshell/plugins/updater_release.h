// The updater's release description and versions. Internal to
// webshell/plugins.
//
// A release description is a JSON object:
//   version (or name)  the offered version (a semantic version); leading
//                      "v"s are dropped
//   notes, pub_date    optional; pub_date is an RFC 3339 time
//   platforms          optional: {"<target>-<arch>": {url, signature}}
//   url, signature     the package when there is no `platforms`
// `signature` is the Base64 of the package's minisign signature file. Its
// trusted comment names what was signed, in tab-separated name:value fields
// (the form minisign gives its own default comment), among them
//   version:<the package's semantic version>
//   file:<the package's file name>
// so that a genuine package cannot be offered as another release.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json_value.h"
#include "webshell/semver.h"

namespace webshell::plugins {

struct UpdateRelease {
  SemVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The whole description as it came.
  base::json::JsonValue raw;
};

// Reads a release description; nullopt, with `error` set, when it does not
// have the form above.
std::optional<UpdateRelease> ParseUpdateRelease(
    const base::json::JsonValue& json,
    std::string* error);

// Whether the verified `trusted_comment` of a package's signature names the
// release being installed: its version, build metadata included (leading
// "v"s dropped), and the last segment of its address `url`,
// percent-decoded. false, with `error` naming the mismatch, otherwise.
bool PackageSignedForRelease(std::string_view trusted_comment,
                             const SemVersion& version,
                             std::string_view url,
                             std::string* error);

// The package address and signature for `platform_key` ("linux-x86_64"):
// from `platforms` when the description has it, else its top-level ones.
// false, with `error` set, when `platforms` has no such entry.
bool FindUpdatePackage(const UpdateRelease& release,
                       const std::string& platform_key,
                       std::string* url,
                       std::string* signature,
                       std::string* error);

}  // namespace webshell::plugins
