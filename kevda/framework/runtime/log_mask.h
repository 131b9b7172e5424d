// Masking of identifying values (device and user ids, tokens, network names)
// before they reach a log line.
#pragma once

#include <string>
#include <string_view>

namespace kevda {

// "***" followed by the length, e.g. "***(36)"; an empty value stays empty so
// that "not set" remains visible.
std::string MaskIdentifyingValue(std::string_view value);

// Whether a configuration key names an identifying value: device or user
// identities, tokens, tickets, cookies, secrets, passwords, sessions.
bool IsIdentifyingKey(std::string_view key);

// `value` with the user's home folder (HOME) at its start shown as "~", so
// that a path under it does not name the user; anything else unchanged.
std::string HomeMaskedPath(std::string_view value);

// What a log line may show of the configuration value `value` of `key`:
// identifying values masked, paths under the home folder as "~/...".
std::string ConfigValueForLog(std::string_view key, std::string_view value);

}  // namespace kevda
