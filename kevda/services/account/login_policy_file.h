// Reading one login policy file. A policy decides which team the sign-in is
// forced to, so a file that anyone but its rightful owner could have written
// is refused, as is one too large to be a policy.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/variant/variant.h"

namespace kevda {

inline constexpr size_t kLoginPolicyMaxFileSize = 64 * 1024;
// The registry's value-name and string buffers hold 255 characters.
inline constexpr size_t kLoginPolicyMaxChars = 255;

// The policy text as a map: strings kept as text (cut at 255 characters),
// integers as the boolean "equals 1", members of other types and names
// longer than 255 characters skipped. Null for text that is not a JSON
// object or an object without a member kept.
base::variant::Variant ParseLoginPolicy(std::string_view text);

struct LoginPolicyFileRule {
  // The owner the file must have.
  uid_t owner = 0;
  // Also refuse a file its group may write (the machine's file).
  bool refuse_group_writable = true;
};

// The file's text when it is a regular file of `rule.owner`, not writable by
// others (nor by its group when the rule says so) and at most 64 KiB; empty
// and `why` filled otherwise ("absent" when there is no such file).
std::optional<std::string> ReadLoginPolicyFile(const std::string& path,
                                               const LoginPolicyFileRule& rule,
                                               std::string* why);

}  // namespace kevda
