/*
 * Maps each request method to its fixed request-line text through one switch.
 */
#include "base/net/net_types.h"

namespace base::net {

const char* GetMethodData(HttpMethod method) {
  switch (method) {
    case HttpMethod::kGet:
      return "GET";
    case HttpMethod::kHead:
      return "HEAD";
    case HttpMethod::kPost:
      return "POST";
    case HttpMethod::kPut:
      return "PUT";
    case HttpMethod::kDelete:
      return "DELETE";
    case HttpMethod::kPatch:
      return "PATCH";
    case HttpMethod::kOptions:
      return "OPTIONS";
  }
  // Reached by a number cast to HttpMethod that names no enumerator, such as 0 or 8.
  return nullptr;
}

}  // namespace base::net
