// The fields of a package signature's trusted comment.
//
// Input: a trusted comment. Contract: reading never crashes; a field read
// is the text after the first colon up to the next tab; a name given twice
// refuses the whole comment; and the check of the fields read always
// passes, while the check of a changed value never does.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_update/package_signature.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view comment(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto fields = app_update::ParseSignedFields(comment, &error);
  if (!fields) {
    FUZZ_CHECK(error.find("twice") != std::string::npos, "only duplicates");
    FUZZ_CHECK(!app_update::CheckSignedFields(comment, {}, &error),
               "a refused comment binds nothing");
    return 0;
  }
  std::vector<app_update::SignedField> expected;
  for (const auto& [name, value] : *fields) {
    FUZZ_CHECK(name.find('\t') == std::string::npos &&
                   name.find(':') == std::string::npos &&
                   value.find('\t') == std::string::npos,
               "fields end at tabs and names at the first colon");
    expected.push_back({name, value});
  }
  FUZZ_CHECK(app_update::CheckSignedFields(comment, expected, &error),
             "the fields read are the fields bound");
  for (size_t i = 0; i < expected.size(); ++i) {
    std::vector<app_update::SignedField> changed = expected;
    const std::string other = std::string(expected[i].value) + "x";
    changed[i].value = other;
    FUZZ_CHECK(!app_update::CheckSignedFields(comment, changed, &error),
               "another value is not bound");
  }
  FUZZ_CHECK(
      !app_update::CheckSignedFields(
          comment, std::vector<app_update::SignedField>{{"\t", ""}}, &error),
      "a missing field is not bound");
  return 0;
}
