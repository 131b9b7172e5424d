// The HTTP methods an API request may use.
#pragma once

#include <cstdint>

namespace kevda::cgi {

// The values are the base client's (base::net::HttpMethod), so that a
// request's method reads the same in both logs.
enum class Method : int32_t {
  kGet = 1,
  kPost = 3,
};

}  // namespace kevda::cgi
