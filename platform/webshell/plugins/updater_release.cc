/*
 * Checks a JSON release description and ties a signed package to the release it is offered as.
 * ParseUpdateRelease tests the types of the fields and keeps the whole JSON in `raw`;
 * FindUpdatePackage relies on those tests when it reads the address and signature back out of
 * `raw`, so it must be given a release that came from the parser. PackageSignedForRelease then
 * compares a signature's trusted comment, which the caller has already verified, with that
 * release's version and address. No state is kept between calls.
 */
#include "webshell/plugins/updater_release.h"

#include "webshell/plugins/url_scope.h"

#include "util/crypto/url_encoding.h"

#include <algorithm>
#include <cctype>

namespace webshell::plugins {
namespace {

bool IsDigits(std::string_view text) {
  // Empty text is refused explicitly because all_of is true for an empty range. The cast is needed
  // since isdigit is undefined for negative char values.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), "t"/"z"/" " accepted too.
bool IsRfc3339(std::string_view t) {
  auto digits = [&](size_t at, size_t n) {
    return at + n <= t.size() && IsDigits(t.substr(at, n));
  };
  // The parts up to the seconds sit at fixed offsets. The size test comes before the first direct
  // index, and asking for more than 19 characters also guarantees that t[19], where the fraction
  // or zone begins, exists.
  if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) &&
        t[7] == '-' && digits(8, 2) &&
        (t[10] == 'T' || t[10] == 't' || t[10] == ' ') && digits(11, 2) &&
        t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2)))
    return false;
  auto number = [&](size_t at) {
    return (t[at] - '0') * 10 + (t[at + 1] - '0');
  };
  // The day is held to 1-31 whatever the month. Second 60 is let through because RFC 3339 allows
  // leap seconds.
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31 ||
      number(11) > 23 || number(14) > 59 || number(17) > 60)
    return false;
  size_t i = 19;
  // A dot needs at least one digit after it. In "2026-12-01T10:20:30.5+01:00" `i` goes from 19 to
  // 21, which leaves "+01:00" as the zone.
  if (t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])))
      ++i;
    if (i == start)
      return false;
  }
  std::string_view zone = t.substr(i);
  if (zone == "Z" || zone == "z")
    return true;
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') &&
         IsDigits(zone.substr(1, 2)) && zone[3] == ':' &&
         IsDigits(zone.substr(4, 2));
}

// "vv2.34.0" gives "2.34.0". For empty text or nothing but "v"s the search returns npos, and
// clamping it to the size yields an empty string where substr would otherwise throw.
std::string DropLeadingVs(std::string_view text) {
  return std::string(
      text.substr(std::min(text.find_first_not_of('v'), text.size())));
}

}  // namespace

bool PackageSignedForRelease(std::string_view trusted_comment,
                             const SemVersion& version,
                             std::string_view url,
                             std::string* error) {
  auto fail = [&](std::string message) {
    if (error)
      *error = std::move(message);
    return false;
  };
  std::optional<std::string_view> signed_version, signed_file;
  size_t start = 0;
  // The last field ends at the end of the text, so `start` becomes size + 1 and the loop stops. An
  // empty comment is read as one empty field, which has no colon and is skipped.
  while (start <= trusted_comment.size()) {
    size_t tab = trusted_comment.find('\t', start);
    if (tab == std::string_view::npos)
      tab = trusted_comment.size();
    const std::string_view field = trusted_comment.substr(start, tab - start);
    start = tab + 1;
    // Splitting at the first colon lets a value contain further colons. Fields with other names,
    // such as "timestamp:1", are ignored.
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos)
      continue;
    const std::string_view name = field.substr(0, colon);
    std::optional<std::string_view>* slot = name == "version" ? &signed_version
                                            : name == "file"  ? &signed_file
                                                              : nullptr;
    if (!slot)
      continue;
    // Two values would leave it to the reader which one counts.
    if (*slot)
      return fail("the package's signature names its " + std::string(name) +
                  " twice");
    *slot = field.substr(colon + 1);
  }
  if (!signed_version || !signed_file)
    return fail(
        "the package's signature does not name its version and file name");

  std::optional<SemVersion> package_version =
      SemVersion::Parse(DropLeadingVs(*signed_version), nullptr);
  // Comparing the printed forms makes build metadata count: "v2.0.0+7" agrees with 2.0.0+7, while
  // "2.0.0" does not.
  if (!package_version || package_version->ToString() != version.ToString()) {
    return fail("the package was signed as version " +
                std::string(*signed_version) + ", not as the release's " +
                version.ToString());
  }
  // Stays empty when the address cannot be parsed or its path ends in "/", and an empty name is
  // refused below. A path of "/d/app%202.0.0.tar.gz" gives "app 2.0.0.tar.gz".
  std::string release_file;
  if (std::optional<UrlParts> parts = ParseHttpUrl(url, nullptr))
    release_file =
        util::crypto::UrlDecode(parts->path.substr(parts->path.rfind('/') + 1));
  if (release_file.empty() || *signed_file != release_file) {
    return fail("the package was signed as file " + std::string(*signed_file) +
                ", not as the release's " + release_file);
  }
  return true;
}

// `error` is written without a null check here, so callers must pass a valid pointer.
std::optional<UpdateRelease> ParseUpdateRelease(
    const base::json::JsonValue& json,
    std::string* error) {
  auto fail = [&](std::string message) -> std::optional<UpdateRelease> {
    *error = std::move(message);
    return std::nullopt;
  };
  if (!json.IsObject())
    return fail("the release description is not a JSON object");
  // `name` is read only when there is no `version` key; a `version` of the wrong type is refused
  // and does not fall back to `name`.
  const base::json::JsonValue& version =
      json.Contain("version") ? json["version"] : json["name"];
  if (!version.IsString())
    return fail("the `version` field was not set on the updater response");
  const std::string version_text = DropLeadingVs(version.AsString());
  UpdateRelease release;
  std::optional<SemVersion> parsed = SemVersion::Parse(version_text, error);
  if (!parsed)
    return std::nullopt;
  release.version = std::move(*parsed);

  const base::json::JsonValue& notes = json["notes"];
  if (notes.IsString())
    release.notes = notes.AsString();
  else if (!notes.IsNull())
    return fail("invalid value for `notes`: expected a string");
  const base::json::JsonValue& date = json["pub_date"];
  if (date.IsString()) {
    if (!IsRfc3339(date.AsString()))
      return fail("invalid value for `pub_date`: " + date.AsString());
    release.pub_date = date.AsString();
  } else if (!date.IsNull()) {
    return fail("invalid value for `pub_date`: expected a string");
  }

  const base::json::JsonValue& platforms = json["platforms"];
  if (!platforms.IsNull()) {
    if (!platforms.IsObject())
      return fail("invalid value for `platforms`: expected an object");
    // One incomplete entry refuses the whole description, even for other platforms. With
    // `platforms` present, the top-level `url` and `signature` are not required.
    for (const auto& [key, entry] : platforms) {
      if (!entry["url"].IsString() || !entry["signature"].IsString())
        return fail("invalid value for `platforms`: `" + key +
                    "` needs `url` and `signature`");
    }
  } else {
    if (!json["url"].IsString())
      return fail("the `url` field was not set on the updater response");
    if (!json["signature"].IsString())
      return fail("the `signature` field was not set on the updater response");
  }
  release.raw = json;
  return release;
}

bool FindUpdatePackage(const UpdateRelease& release,
                       const std::string& platform_key,
                       std::string* url,
                       std::string* signature,
                       std::string* error) {
  const base::json::JsonValue& platforms = release.raw["platforms"];
  if (platforms.IsObject()) {
    // When the key is missing, `url` and `signature` keep whatever the caller had in them.
    if (!platforms.Contain(platform_key)) {
      *error = "the platform `" + platform_key +
               "` was not found on the response `platforms` object";
      return false;
    }
    *url = platforms[platform_key]["url"].AsString();
    *signature = platforms[platform_key]["signature"].AsString();
  } else {
    *url = release.raw["url"].AsString();
    *signature = release.raw["signature"].AsString();
  }
  // An empty address would reach the download as if it named a package.
  if (url->empty()) {
    *error = "the `url` field was not set on the updater response";
    return false;
  }
  return true;
}

}  // namespace webshell::plugins
