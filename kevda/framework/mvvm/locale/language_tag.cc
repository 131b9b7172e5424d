/*
 * Parses a language tag in one pass from left to right. The tag is first looked up whole among the
 * grandfathered ones, then cut into subtags, and the parser's steps take those in grammar order
 * through one shared iterator. Each step recognises its subtags by length and character class
 * alone, with no registry of known codes. The status object is shared by the steps as well: it
 * records how far the tag was accepted, and an error in it stops the steps that follow.
 */
#include "kevda/framework/mvvm/locale/language_tag.h"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace kevda {

namespace {

// ASCII only: a tag never changes meaning with the process locale.
bool IsAlpha(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlphaNumeric(char c) {
  return IsAlpha(c) || IsDigit(c);
}
char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// True for an empty string, as are the two checks below; the callers test the length themselves.
bool IsAlphaString(std::string_view s) {
  for (char c : s) {
    if (!IsAlpha(c))
      return false;
  }
  return true;
}
bool IsNumericString(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c))
      return false;
  }
  return true;
}
bool IsAlphaNumericString(std::string_view s) {
  for (char c : s) {
    if (!IsAlphaNumeric(c))
      return false;
  }
  return true;
}

std::string ToLowerString(std::string_view s) {
  std::string lower(s);
  for (char& c : lower)
    c = ToLowerAscii(c);
  return lower;
}

bool CaseIgnoreMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i]))
      return false;
  }
  return true;
}

bool IsLanguage(std::string_view s) {
  return s.size() >= 2 && s.size() <= 8 && IsAlphaString(s);
}
bool IsExtlang(std::string_view s) {
  return s.size() == 3 && IsAlphaString(s);
}
bool IsScript(std::string_view s) {
  return s.size() == 4 && IsAlphaString(s);
}
// Two letters as in "US", or three digits as in "419".
bool IsRegion(std::string_view s) {
  return (s.size() == 2 && IsAlphaString(s)) ||
         (s.size() == 3 && IsNumericString(s));
}
// Four characters count only with a leading digit, so "1996" is a variant while "Latn" keeps the
// shape of a script.
bool IsVariant(std::string_view s) {
  if (s.size() >= 5 && s.size() <= 8)
    return IsAlphaNumericString(s);
  return s.size() == 4 && IsDigit(s[0]) && IsAlphaNumericString(s.substr(1));
}
bool IsPrivateusePrefix(std::string_view s) {
  return CaseIgnoreMatch(s, "x");
}
bool IsExtensionSingleton(std::string_view s) {
  return s.size() == 1 && IsAlpha(s[0]) && !IsPrivateusePrefix(s);
}
bool IsExtensionSubtag(std::string_view s) {
  return s.size() >= 2 && s.size() <= 8 && IsAlphaNumericString(s);
}
bool IsPrivateuseSubtag(std::string_view s) {
  return s.size() >= 1 && s.size() <= 8 && IsAlphaNumericString(s);
}

struct Grandfathered {
  std::string tag;
  std::string preferred;
};

// Irregular and regular grandfathered tags with their preferred forms, keyed
// by the lower-cased tag.
std::unordered_map<std::string, Grandfathered> MakeGrandfatheredTags() {
  static constexpr std::pair<const char*, const char*> kRows[] = {
      {"art-lojban", "jbo"},
      {"cel-gaulish", "xtg-x-cel-gaulish"},
      {"en-GB-oed", "en-GB-x-oed"},
      {"i-ami", "ami"},
      {"i-bnn", "bnn"},
      {"i-default", "en-x-i-default"},
      {"i-enochian", "und-x-i-enochian"},
      {"i-hak", "hak"},
      {"i-klingon", "tlh"},
      {"i-lux", "lb"},
      {"i-mingo", "see-x-i-mingo"},
      {"i-navajo", "nv"},
      {"i-pwn", "pwn"},
      {"i-tao", "tao"},
      {"i-tay", "tay"},
      {"i-tsu", "tsu"},
      {"no-bok", "nb"},
      {"no-nyn", "nn"},
      {"sgn-BE-FR", "sfb"},
      {"sgn-BE-NL", "vgt"},
      {"sgn-CH-DE", "sgg"},
      {"zh-guoyu", "cmn"},
      {"zh-hakka", "hak"},
      {"zh-min", "nan-x-zh-min"},
      {"zh-min-nan", "nan"},
      {"zh-xiang", "hsn"},
  };
  std::unordered_map<std::string, Grandfathered> map;
  // The key must be folded the same way as the tag in Parse(), or mixed-case rows such as
  // "en-GB-oed" would never be found.
  for (const auto& [tag, preferred] : kRows)
    map.emplace(ToLowerString(tag), Grandfathered{tag, preferred});
  return map;
}

// The subtags of a tag, cut at every "-". An empty piece ("en--US", a
// leading or trailing "-") is kept as an empty subtag, which no rule accepts:
// the grammar has no empty subtags. An empty tag has no subtags at all.
class SubtagIterator {
 public:
  struct Subtag {
    size_t start;
    size_t end;  // just past the subtag
    // A view into the tag given to the constructor, which must outlive the iterator.
    std::string_view text;
  };

  explicit SubtagIterator(std::string_view tag) {
    if (tag.empty())
      return;
    size_t start = 0;
    // With "<=" a trailing "-" still yields its empty piece: for "en-" the second round starts at
    // 3, equal to the size, and adds an empty subtag there.
    while (start <= tag.size()) {
      size_t end = tag.find('-', start);
      if (end == std::string_view::npos)
        end = tag.size();
      subtags_.push_back({start, end, tag.substr(start, end - start)});
      start = end + 1;
    }
  }

  bool HasCurrent() const { return index_ < subtags_.size(); }
  // Valid only while HasCurrent() is true.
  const Subtag& Current() const { return subtags_[index_]; }
  void Next() { ++index_; }

 private:
  std::vector<Subtag> subtags_;
  size_t index_ = 0;
};

}  // namespace

// Runs the steps of one parse over one tag; each step does nothing once the
// subtags are used up or an error is recorded.
class LanguageTagParser {
 public:
  LanguageTagParser(std::string_view tag, ParseStatus& status)
      : it_(tag), status_(status) {}

  // The order of the calls is the grammar: a subtag that comes too late fits no remaining step. In
  // "en-US-Latn" the region is taken first, so "Latn" is left over and gives an error at offset 6
  // with a parse length of 5.
  LanguageTag Run() {
    if (ParseLanguage()) {
      ParseExtlangs();
      ParseScript();
      ParseRegion();
      ParseVariants();
      ParseExtensions();
    }
    // Runs even without a language, because a tag such as "x-foo" consists of private use alone.
    ParsePrivateuse();
    if (it_.HasCurrent() && !status_.IsError()) {
      const std::string_view text = it_.Current().text;
      SetError(it_.Current().start,
               text.empty() ? std::string("Empty subtag")
                            : "Invalid subtag: " + std::string(text));
    }
    // Empties the parser's result, so Run() is good for one call.
    return std::move(result_);
  }

 private:
  bool CanContinue() const { return it_.HasCurrent() && !status_.IsError(); }

  void Accept() {
    // Must come before Next(), which moves on to another subtag or past the last one.
    status_.parse_length = it_.Current().end;
    it_.Next();
  }

  void SetError(size_t index, std::string message) {
    status_.error_index = static_cast<int64_t>(index);
    status_.error_message = std::move(message);
  }

  // Takes the current subtag into `out` when it passes `test`.
  bool ParseOne(bool (*test)(std::string_view), std::string& out) {
    if (!CanContinue() || !test(it_.Current().text))
      return false;
    out = std::string(it_.Current().text);
    Accept();
    return true;
  }

  bool ParseLanguage() { return ParseOne(IsLanguage, result_.language_); }
  void ParseScript() { ParseOne(IsScript, result_.script_); }
  void ParseRegion() { ParseOne(IsRegion, result_.region_); }

  // Extended languages only follow a two- or three-letter language: after a
  // reserved or registered one ("abcd-efg") the three letters are no subtag
  // the tag may have there, and taking them would make "efg" the language.
  void ParseExtlangs() {
    if (result_.language_.size() > 3)
      return;
    // A fourth such subtag stays unread and fits no later step: in "zh-aaa-bbb-ccc-ddd" the error
    // is at offset 15.
    while (CanContinue() && result_.extlangs_.size() < 3 &&
           IsExtlang(it_.Current().text)) {
      result_.extlangs_.emplace_back(it_.Current().text);
      Accept();
    }
  }

  void ParseVariants() {
    while (CanContinue() && IsVariant(it_.Current().text)) {
      result_.variants_.emplace_back(it_.Current().text);
      Accept();
    }
  }

  void ParseExtensions() {
    while (CanContinue() && IsExtensionSingleton(it_.Current().text)) {
      size_t start = it_.Current().start;
      std::string singleton(it_.Current().text);
      std::string sequence = singleton;
      // Steps past the singleton without accepting it, since it counts only once a subtag follows.
      it_.Next();
      // A one-character subtag ends the sequence, which lets the next singleton or "x" begin its
      // own.
      while (it_.HasCurrent() && IsExtensionSubtag(it_.Current().text)) {
        sequence += '-';
        sequence += it_.Current().text;
        Accept();
      }
      // The parse length has not passed the singleton, so nothing followed it. For "en-u" it is 2
      // and the start is 3; for "en-u-ca" it has grown to 7.
      if (status_.parse_length <= start) {
        SetError(start, "Incomplete extension '" + singleton + "'");
        return;
      }
      result_.extensions_.push_back(std::move(sequence));
    }
  }

  void ParsePrivateuse() {
    if (!CanContinue() || !IsPrivateusePrefix(it_.Current().text))
      return;
    size_t start = it_.Current().start;
    std::string sequence(it_.Current().text);
    it_.Next();
    // One-character subtags are allowed here, so "en-x-a-b" is a single sequence and "a" starts no
    // extension.
    while (it_.HasCurrent() && IsPrivateuseSubtag(it_.Current().text)) {
      sequence += '-';
      sequence += it_.Current().text;
      Accept();
    }
    // Equality matters for a lone "x", where the start and the parse length are both 0.
    if (status_.parse_length <= start) {
      SetError(start, "Incomplete privateuse");
      return;
    }
    result_.privateuse_ = std::move(sequence);
  }

  SubtagIterator it_;
  ParseStatus& status_;
  LanguageTag result_;
};

// The status must be freshly made: it is not reset here, and an error already in it would stop
// every step and give an empty result.
LanguageTag LanguageTag::Parse(const std::string& tag, ParseStatus& status) {
  // Built on the first parse, then only read.
  static const std::unordered_map<std::string, Grandfathered>
      kGrandfatheredTags = MakeGrandfatheredTags();
  // Only a whole tag matches, in any letter case: "I-Klingon" is parsed as "tlh".
  auto hit = kGrandfatheredTags.find(ToLowerString(tag));
  std::string_view text = hit != kGrandfatheredTags.end()
                              ? std::string_view(hit->second.preferred)
                              : std::string_view(tag);
  // The text views either the static table or the caller's string; both outlive the parser, which
  // copies the subtags it keeps.
  return LanguageTagParser(text, status).Run();
}

}  // namespace kevda
