// The parameter map of a stored request as its row keeps it: compact JSON
// object text, keys in byte order, text values only, UTF-8 unescaped.
#pragma once

#include <string>
#include <string_view>

#include "vinsora_sdk/transport/envelope.h"

namespace vinsora {

std::string EncodeStoredParams(const ParamMap& params);

// False (and `error` says why) unless `text` is a JSON object whose values
// are all texts. A row is outside input: another process, an older build or
// a damaged file may have written it.
bool DecodeStoredParams(std::string_view text,
                        ParamMap* params,
                        std::string* error);

}  // namespace vinsora
