// Query parameters of URL texts. Text that does not parse as a URL is left
// alone: readers give an empty value, writers return it unchanged.
//
// Keys and values are percent-encoded bytes (RFC 3986): a "+" is a plus sign,
// not a space, so that whatever AddQueryParamToUrl writes GetQueryParam reads
// back byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace util::url {

// The percent-decoded value of the first query parameter whose
// percent-decoded name is `key`; empty when there is none (or it has no
// value).
std::string GetQueryParam(std::string_view url, std::string_view key);

// `url` with key=value appended to its query (before any fragment). Every
// byte of key and value outside the unreserved set is percent-encoded.
// Parameters already there are kept, a parameter of the same name included.
std::string AddQueryParamToUrl(std::string_view url,
                               std::string_view key,
                               std::string_view value);

}  // namespace util::url
