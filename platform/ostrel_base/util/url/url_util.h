// Query parameters of URL texts. Text that does not parse as a URL is left
// alone: readers give an empty value, writers return it unchanged.
#pragma once

#include <string>
#include <string_view>

namespace util::url {

// The percent-decoded value of the first query parameter named `key`; empty
// when there is none (or it has no value).
std::string GetQueryParam(std::string_view url, std::string_view key);

// `url` with key=value appended to its query (before any fragment), both
// percent-encoded where the query needs it. Parameters already there are
// kept, a parameter of the same name included.
std::string AddQueryParamToUrl(std::string_view url,
                               std::string_view key,
                               std::string_view value);

}  // namespace util::url
