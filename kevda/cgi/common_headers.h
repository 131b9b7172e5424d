// The identification headers every API request carries, and the JSON body
// made of a request's parameters.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace base::json {
class JsonValue;
}  // namespace base::json

namespace kevda::cgi {

// Read afresh on every call. The account headers ("X-Token", "X-ID",
// "X-A3") only with `need_auth` and a signed-in account.
std::unordered_map<std::string, std::string> MakeCommonHeaders(bool need_auth);

// An object with one string member per entry, in key order.
base::json::JsonValue MakeParamsJson(
    const std::map<std::string, std::string>& params);

// The application version up to its third ".".
std::string ShortAppVersion(const std::string& version);

}  // namespace kevda::cgi
