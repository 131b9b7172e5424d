#include "webshell/plugins/updater_release.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace webshell::plugins {
namespace {

bool IsDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

bool ParseNumber(std::string_view text, uint64_t* out) {
  if (!IsDigits(text) || (text.size() > 1 && text[0] == '0'))
    return false;
  auto result = std::from_chars(text.data(), text.data() + text.size(), *out);
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

bool ParseIdentifiers(std::string_view text, bool numeric_rules,
                      std::vector<std::string>* out) {
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view id = text.substr(start, dot == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : dot - start);
    if (id.empty() ||
        !std::all_of(id.begin(), id.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
        }))
      return false;
    if (numeric_rules && IsDigits(id) && id.size() > 1 && id[0] == '0')
      return false;
    out->emplace_back(id);
    if (dot == std::string_view::npos)
      return true;
    start = dot + 1;
  }
}

int CompareIdentifiers(const std::vector<std::string>& a,
                       const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = IsDigits(a[i]);
    const bool bn = IsDigits(b[i]);
    if (an && bn) {
      // Numeric identifiers by value: longer (without leading zeros) is
      // larger.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0')
        x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0')
        y.remove_prefix(1);
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y))
        return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  if (a.size() != b.size())
    return a.size() < b.size() ? -1 : 1;
  return 0;
}

// YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), "t"/"z"/" " accepted too.
bool IsRfc3339(std::string_view t) {
  auto digits = [&](size_t at, size_t n) {
    return at + n <= t.size() && IsDigits(t.substr(at, n));
  };
  if (!(digits(0, 4) && t.size() > 19 && t[4] == '-' && digits(5, 2) &&
        t[7] == '-' && digits(8, 2) &&
        (t[10] == 'T' || t[10] == 't' || t[10] == ' ') && digits(11, 2) &&
        t[13] == ':' && digits(14, 2) && t[16] == ':' && digits(17, 2)))
    return false;
  auto number = [&](size_t at) { return (t[at] - '0') * 10 + (t[at + 1] - '0'); };
  if (number(5) < 1 || number(5) > 12 || number(8) < 1 || number(8) > 31 ||
      number(11) > 23 || number(14) > 59 || number(17) > 60)
    return false;
  size_t i = 19;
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
  const size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    if (!ParseIdentifiers(rest.substr(plus + 1), false, &v.build))
      return fail();
    rest = rest.substr(0, plus);
  }
  const size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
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
      !ParseNumber(rest.substr(second + 1), &v.patch))
    return fail();
  return v;
}

std::string SemVersion::ToString() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string(patch);
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (size_t i = 0; i < ids.size(); ++i) {
      out += i == 0 ? lead : '.';
      out += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return out;
}

int CompareVersions(const SemVersion& a, const SemVersion& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor},
                      std::pair{a.patch, b.patch}}) {
    if (x != y)
      return x < y ? -1 : 1;
  }
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? 1 : -1;
  if (int c = CompareIdentifiers(a.pre, b.pre))
    return c;
  return CompareIdentifiers(a.build, b.build);
}

std::optional<UpdateRelease> ParseUpdateRelease(
    const base::json::JsonValue& json, std::string* error) {
  auto fail = [&](std::string message) -> std::optional<UpdateRelease> {
    *error = std::move(message);
    return std::nullopt;
  };
  if (!json.IsObject())
    return fail("the release description is not a JSON object");
  const base::json::JsonValue& version =
      json.Contain("version") ? json["version"] : json["name"];
  if (!version.IsString())
    return fail("the `version` field was not set on the updater response");
  const std::string text = version.AsString();
  std::string version_text(text.substr(std::min(text.find_first_not_of('v'),
                                                text.size())));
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
                       const std::string& platform_key, std::string* url,
                       std::string* signature, std::string* error) {
  const base::json::JsonValue& platforms = release.raw["platforms"];
  if (platforms.IsObject()) {
    if (!platforms.Contain(platform_key)) {
      *error = "the platform `" + platform_key +
               "` was not found on the response `platforms` object";
      return false;
    }
    *url = platforms[platform_key]["url"].AsString();
    *signature = platforms[platform_key]["signature"].AsString();
    return true;
  }
  *url = release.raw["url"].AsString();
  *signature = release.raw["signature"].AsString();
  return true;
}

}  // namespace webshell::plugins
