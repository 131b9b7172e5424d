// The shell's locale files (Fluent message files) and the language
// identifiers they are chosen by.
//
// Contract: reading never fails as a whole: every syntax error names a line
// of the text, and every entry kept has an id. A bundle of the entries
// formats each of its messages (references that loop, or nest deeply, end).
// A language identifier that reads is written in its normal form, which
// reads back as the same identifier; negotiation returns only available
// languages and the default.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "locale_manager/fluent.h"
#include "locale_manager/language_id.h"

namespace locale = tavelin::locale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const locale::Resource resource = locale::ParseResource(text);
  size_t lines = 1;
  for (char c : text)
    lines += c == '\n';
  for (const locale::SyntaxError& error : resource.errors) {
    FUZZ_CHECK(error.line >= 1 && error.line <= lines + 1,
               "a syntax error names a line of the text");
  }
  for (const locale::Entry& entry : resource.entries)
    FUZZ_CHECK(!entry.id.empty(), "an entry has an id");

  locale::Bundle bundle({"en"});
  if (bundle.AddResource(resource).ok()) {
    for (const locale::Entry& entry : resource.entries) {
      if (entry.is_term)
        continue;
      FUZZ_CHECK(bundle.HasMessage(entry.id), "an added message is there");
      const bool formats = bundle.FormatMessage(entry.id).has_value();
      FUZZ_CHECK(formats == entry.value.has_value(),
                 "a message formats exactly when it has a value");
    }
  }

  // Every line as a language identifier.
  std::vector<locale::LanguageId> ids;
  fuzz::Input in(data, size);
  while (!in.empty()) {
    const std::string_view line = in.Until('\n');
    const std::optional<locale::LanguageId> id = locale::ParseLanguageId(line);
    if (!id)
      continue;
    const std::string written = id->ToString();
    const std::optional<locale::LanguageId> again =
        locale::ParseLanguageId(written);
    FUZZ_CHECK(again.has_value(), "a written identifier reads");
    FUZZ_CHECK(*again == *id, "a written identifier reads as itself");
    FUZZ_CHECK(again->ToString() == written, "the normal form is stable");
    ids.push_back(*id);
  }
  if (ids.size() >= 2) {
    const size_t half = ids.size() / 2;
    const std::vector<locale::LanguageId> requested(ids.begin(),
                                                    ids.begin() + half);
    const std::vector<locale::LanguageId> available(ids.begin() + half,
                                                    ids.end());
    const locale::LanguageId fallback = ids.back();
    for (const locale::LanguageId& chosen :
         locale::NegotiateMatching(requested, available, fallback)) {
      bool known = chosen == fallback;
      for (const locale::LanguageId& a : available)
        known = known || chosen == a;
      FUZZ_CHECK(known, "only available languages and the default are chosen");
    }
  }
  return 0;
}
