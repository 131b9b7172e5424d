#include "locale_manager/language_id.h"

#include <algorithm>
#include <cctype>

namespace tavelin::locale {

namespace {

bool AllOf(std::string_view s, int (*is)(int)) {
  return std::all_of(s.begin(), s.end(),
                     [is](unsigned char c) { return is(c) != 0; });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Likely subtags of the languages the shell asks for; a language not here
// cannot be maximized.
struct Likely {
  const char* from;
  const char* to;
};
constexpr Likely kLikely[] = {
    {"en", "en-Latn-US"},      {"zh", "zh-Hans-CN"},
    {"zh-CN", "zh-Hans-CN"},   {"zh-HK", "zh-Hant-HK"},
    {"zh-TW", "zh-Hant-TW"},   {"zh-MO", "zh-Hant-MO"},
    {"zh-SG", "zh-Hans-SG"},   {"zh-Hans", "zh-Hans-CN"},
    {"zh-Hant", "zh-Hant-TW"}, {"en-Latn", "en-Latn-US"},
};

bool Maximize(LanguageId& id) {
  LanguageId key = id;
  key.variants.clear();
  std::string full = key.ToString();
  for (const Likely& likely : kLikely) {
    if (full == likely.from) {
      std::optional<LanguageId> to = ParseLanguageId(likely.to);
      id.script = to->script;
      id.region = to->region;
      return true;
    }
  }
  // Already maximal when script and region are both given.
  return false;
}

bool SubtagMatches(const std::optional<std::string>& mine,
                   const std::optional<std::string>& other,
                   bool self_as_range,
                   bool other_as_range) {
  if (mine == other)
    return true;
  return (!mine && self_as_range) || (!other && other_as_range);
}

// Whether `available` matches `requested`, each side optionally read as a
// range in which a missing subtag matches anything.
bool Matches(const LanguageId& available,
             const LanguageId& requested,
             bool self_as_range,
             bool other_as_range) {
  auto language = [](const LanguageId& id) {
    return id.language == "und" ? std::nullopt
                                : std::optional<std::string>(id.language);
  };
  return SubtagMatches(language(available), language(requested), self_as_range,
                       other_as_range) &&
         SubtagMatches(available.script, requested.script, self_as_range,
                       other_as_range) &&
         SubtagMatches(available.region, requested.region, self_as_range,
                       other_as_range) &&
         ((self_as_range && available.variants.empty()) ||
          (other_as_range && requested.variants.empty()) ||
          available.variants == requested.variants);
}

}  // namespace

std::string LanguageId::ToString() const {
  std::string out = language;
  if (script)
    out += "-" + *script;
  if (region)
    out += "-" + *region;
  for (const std::string& variant : variants)
    out += "-" + variant;
  return out;
}

std::optional<LanguageId> ParseLanguageId(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t sep = text.find_first_of("-_");
    parts.push_back(text.substr(0, sep));
    if (sep == std::string_view::npos)
      break;
    text.remove_prefix(sep + 1);
  }
  LanguageId id;
  size_t i = 0;
  const std::string_view language = parts[i++];
  if (!((language.size() >= 2 && language.size() <= 3) ||
        (language.size() >= 5 && language.size() <= 8)) ||
      !AllOf(language, isalpha)) {
    return std::nullopt;
  }
  id.language = Lower(language);
  if (i < parts.size() && parts[i].size() == 4 && AllOf(parts[i], isalpha)) {
    std::string script = Lower(parts[i++]);
    script[0] = static_cast<char>(std::toupper(script[0]));
    id.script = script;
  }
  if (i < parts.size() &&
      ((parts[i].size() == 2 && AllOf(parts[i], isalpha)) ||
       (parts[i].size() == 3 && AllOf(parts[i], isdigit)))) {
    id.region = Upper(parts[i++]);
  }
  for (; i < parts.size(); ++i) {
    const std::string_view v = parts[i];
    const bool long_form = v.size() >= 5 && v.size() <= 8 && AllOf(v, isalnum);
    const bool digit_form = v.size() == 4 &&
                            std::isdigit(static_cast<unsigned char>(v[0])) &&
                            AllOf(v, isalnum);
    if (!long_form && !digit_form)
      return std::nullopt;
    id.variants.push_back(Lower(v));
  }
  return id;
}

std::vector<LanguageId> NegotiateMatching(
    const std::vector<LanguageId>& requested,
    const std::vector<LanguageId>& available,
    const LanguageId& default_language) {
  std::vector<LanguageId> remaining = available;
  std::vector<LanguageId> supported;
  // Takes the first remaining language that matches; true when one did.
  auto take = [&](const LanguageId& request, bool self_as_range,
                  bool other_as_range) {
    for (auto it = remaining.begin(); it != remaining.end(); ++it) {
      if (Matches(*it, request, self_as_range, other_as_range)) {
        supported.push_back(*it);
        remaining.erase(it);
        return true;
      }
    }
    return false;
  };
  for (const LanguageId& original : requested) {
    if (original.language == "und")
      continue;
    LanguageId request = original;
    // 1) exact; 2) the available ones as ranges.
    if (take(request, false, false) || take(request, true, false))
      continue;
    // 3) the request maximized.
    if (Maximize(request) && take(request, true, false))
      continue;
    // 4) without variants, as a range.
    request.variants.clear();
    if (take(request, true, true))
      continue;
    // 5) the likely script without the region.
    request.region.reset();
    if (Maximize(request) && take(request, true, false))
      continue;
    // 6) any region.
    request.region.reset();
    take(request, true, true);
  }
  if (std::find(supported.begin(), supported.end(), default_language) ==
      supported.end()) {
    supported.push_back(default_language);
  }
  return supported;
}

}  // namespace tavelin::locale
