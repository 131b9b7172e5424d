// Language tags from the system, the server and the pages (BCP 47).
//
// Contract: a tag read to its end has no empty subtag; every subtag kept is
// non-empty; extended languages follow only a two- or three-letter
// language; what was accepted, written out again, reads as the same parts;
// the locale of any tag can be had.

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "kevda/framework/mvvm/locale/language_tag.h"
#include "kevda/framework/mvvm/locale/locale.h"

using kevda::LanguageTag;
using kevda::ParseStatus;

namespace {

// Tags that BCP 47 replaces as a whole, so that their parts do not read
// back as written.
bool IsGrandfathered(std::string text) {
  static constexpr std::string_view kTags[] = {
      "art-lojban", "cel-gaulish", "en-gb-oed", "i-ami",     "i-bnn",
      "i-default",  "i-enochian",  "i-hak",     "i-klingon", "i-lux",
      "i-mingo",    "i-navajo",    "i-pwn",     "i-tao",     "i-tay",
      "i-tsu",      "no-bok",      "no-nyn",    "sgn-be-fr", "sgn-be-nl",
      "sgn-ch-de",  "zh-guoyu",    "zh-hakka",  "zh-min",    "zh-min-nan",
      "zh-xiang"};
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kTags), std::end(kTags), text) != std::end(kTags);
}

std::vector<std::string> Parts(const LanguageTag& tag) {
  std::vector<std::string> parts = {tag.language()};
  parts.insert(parts.end(), tag.extlangs().begin(), tag.extlangs().end());
  parts.push_back(tag.script());
  parts.push_back(tag.region());
  parts.insert(parts.end(), tag.variants().begin(), tag.variants().end());
  parts.insert(parts.end(), tag.extensions().begin(), tag.extensions().end());
  parts.push_back(tag.privateuse());
  return parts;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty())
      continue;
    if (!out.empty())
      out += '-';
    out += p;
  }
  return out;
}

bool HasEmptySubtag(std::string_view text) {
  return text.empty() || text.front() == '-' || text.back() == '-' ||
         text.find("--") != std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParseStatus status;
  const LanguageTag tag = LanguageTag::Parse(text, status);

  if (!status.IsError() && !text.empty() && !IsGrandfathered(text)) {
    FUZZ_CHECK(!HasEmptySubtag(text), "a tag with an empty subtag was taken");
  }
  for (const std::vector<std::string>* list :
       {&tag.extlangs(), &tag.variants(), &tag.extensions()}) {
    for (const std::string& subtag : *list)
      FUZZ_CHECK(!subtag.empty(), "an empty subtag was kept");
  }
  if (!tag.extlangs().empty())
    FUZZ_CHECK(tag.language().size() == 2 || tag.language().size() == 3,
               "an extended language follows a long language subtag");
  for (const std::string& extension : tag.extensions())
    FUZZ_CHECK(!HasEmptySubtag(extension), "an extension has an empty subtag");
  if (!tag.privateuse().empty())
    FUZZ_CHECK(!HasEmptySubtag(tag.privateuse()),
               "private use has an empty subtag");

  const std::vector<std::string> parts = Parts(tag);
  const std::string again = Join(parts);
  if (!again.empty() && !IsGrandfathered(again)) {
    ParseStatus again_status;
    const LanguageTag reread = LanguageTag::Parse(again, again_status);
    FUZZ_CHECK(!again_status.IsError(), "accepted parts do not read again");
    FUZZ_CHECK(Parts(reread) == parts, "accepted parts read as other parts");
  }

  (void)kevda::Locale::ForLanguageTag(text);
  return 0;
}
