// The login policy file's text, read by the login-configuration service.
//
// Contract: the answer is null or a map; every entry names a member of the
// object (at most 255 characters) whose value was a string, kept as its
// first 255 characters, or an integer, kept as the boolean "equals 1";
// nothing else is kept.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/account/login_policy_file.h"

using base::json::JsonValue;

namespace {

size_t Chars(const std::string& text) {
  size_t n = 0;
  for (char c : text)
    n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const std::string text(in.Rest());
  const base::variant::Variant policy = kevda::ParseLoginPolicy(text);
  FUZZ_CHECK(policy.IsNull() || policy.IsMap(), "null or a map");
  if (policy.IsNull())
    return 0;
  JsonValue json;
  FUZZ_CHECK(json.ParseFromJson(text, text.size()) == 0 && json.IsObject(),
             "a map only from a JSON object");
  FUZZ_CHECK(!policy.AsMap().empty(), "an empty map is null");
  for (const auto& [name, value] : policy.AsMap()) {
    FUZZ_CHECK(!name.empty() && Chars(name) <= kevda::kLoginPolicyMaxChars,
               "names of 1 to 255 characters");
    // The last member of a name is the one kept.
    const JsonValue* member = nullptr;
    for (const auto& [key, v] : json) {
      if (key == name)
        member = &v;
    }
    FUZZ_CHECK(member != nullptr, "every name is a member");
    if (member->IsString()) {
      const std::string& kept = value.AsStr();
      FUZZ_CHECK(value.IsString() &&
                     Chars(kept) <= kevda::kLoginPolicyMaxChars &&
                     member->AsString().compare(0, kept.size(), kept) == 0,
                 "a string is kept as its beginning");
    } else {
      FUZZ_CHECK(member->IsInteger() && value.IsBoolean() &&
                     value.AsBoolean() == (member->AsInteger() == 1),
                 "an integer is kept as equals 1");
    }
  }
  return 0;
}
