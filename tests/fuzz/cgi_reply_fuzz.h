// A reply of the service's API as its client hands it to a reader: the
// status, and the body's envelope (code, message, data) parsed as the
// client parses it. For the targets of the readers of those replies.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "kevda/cgi/http_request.h"

namespace fuzz {

inline kevda::cgi::HttpResponse CgiReply(int32_t status,
                                         std::string_view body) {
  kevda::cgi::Response raw;
  raw.status_code = status;
  raw.body =
      std::make_shared<kevda::cgi::ResponseBody>(body.data(), body.size());
  kevda::cgi::ResponseResult parsed =
      kevda::cgi::DefaultHttpResponseBodyParser::GetInstance()->Parse(raw);
  kevda::cgi::HttpResponse reply;
  reply.status_code = status;
  reply.code = parsed.code;
  reply.message = std::move(parsed.message);
  reply.data = std::move(parsed.data);
  return reply;
}

}  // namespace fuzz
