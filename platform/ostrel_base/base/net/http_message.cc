// The request and the response of the HTTP client: the fields a request
// takes (and refuses), its body and time-outs, and the response's head and
// body as the caller reads them. Plain values, on whichever thread holds
// them.
#include "base/net/http_client.h"

#include <string.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/internal/http_url.h"

namespace base::net {

// ---- HttpRequest
// -------------------------------------------------------------

namespace {

// strchr also finds the terminating zero of its string, so '\0' counts as a token character here;
// IsValidFieldName rules it out before it calls this.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsValidFieldName(const std::string& name) {
  return !name.empty() && name.size() <= 256 &&
         std::all_of(name.begin(), name.end(), [](char c) {
           // The cast matters: isalnum is undefined for negative values other than EOF, and a char
           // above 0x7F can be negative.
           return c != '\0' && IsTokenChar(static_cast<unsigned char>(c));
         });
}

// CR and LF would end the header line early: "a\r\nX: b" would turn one field into two. An empty
// value passes.
bool IsValidFieldValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    return c == '\r' || c == '\n' || c == '\0';
  });
}

bool SameName(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

HttpRequest::HttpRequest(std::string url, HttpMethod method, bool keep_alive)
    : url_(std::move(url)), method_(method), keep_alive_(keep_alive) {}

HttpRequest::~HttpRequest() = default;

// A malformed field marks the whole request invalid, and a later good field does not clear that
// mark. A field the client sets itself is only skipped and leaves the request valid.
void HttpRequest::AddHeader(const std::string& name, const std::string& value) {
  if (!IsValidFieldName(name) || !IsValidFieldValue(value)) {
    // The name is logged only if it passed its own check, so a line break in a bad name cannot
    // split the log line.
    KLOG(1) << "invalid header field refused: "
            << (IsValidFieldName(name) ? name : "?");
    valid_ = false;
    return;
  }
  if (SameName(name, "Host") || SameName(name, "Content-Length") ||
      SameName(name, "Transfer-Encoding")) {
    KLOG(4) << "header field " << name << " is set by the client, ignored";
    return;
  }
  // Appended without a search: a name added twice is kept twice, in the order of the calls.
  headers_.emplace_back(name, value);
}

void HttpRequest::SetBody(ByteBuffer body) {
  body_ = std::move(body);
}

void HttpRequest::SetBody(const std::string& body) {
  body_ = std::make_shared<std::vector<uint8_t>>(body.begin(), body.end());
}

void HttpRequest::SetBody(const char* data, size_t length) {
  body_ = std::make_shared<std::vector<uint8_t>>(data, data + length);
}

void HttpRequest::SetConnectTimeout(uint64_t ms) {
  // Zero selects the default here and in SetReadTimeout, while SetTimeout stores zero as it is.
  connect_timeout_ms_ = ms ? ms : kDefaultConnectTimeoutMs;
}

void HttpRequest::SetReadTimeout(uint64_t ms) {
  read_timeout_ms_ = ms ? ms : kDefaultReadTimeoutMs;
}

void HttpRequest::SetTimeout(uint64_t ms) {
  timeout_ms_ = ms;
}

void HttpRequest::SetHttpsOnly(bool https_only) {
  https_only_ = https_only;
}

void HttpRequest::SetMaxBodySize(uint64_t bytes) {
  max_body_size_ = bytes;
}

void HttpRequest::SetHttp3Direct(bool http3_direct) {
  http3_direct_ = http3_direct;
}

// Returns null when the method has no method data or the URL does not parse, so callers must check
// the result before adding headers or a body.
std::unique_ptr<HttpRequest> CreateHttpRequest(const std::string& url,
                                               HttpMethod method,
                                               bool keep_alive) {
  if (!GetMethodData(method) || !internal::ParseHttpUrl(url))
    return nullptr;
  return std::unique_ptr<HttpRequest>(new HttpRequest(url, method, keep_alive));
}

// ---- HttpResponse
// ------------------------------------------------------------

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;

// Names match without regard to case and the first match wins. A missing field and a field with an
// empty value both give an empty string.
std::string HttpResponse::GetHeader(const std::string& name) const {
  for (const auto& [field, value] : headers_) {
    if (strcasecmp(field.c_str(), name.c_str()) == 0)
      return value;
  }
  return std::string();
}

// Empties the response: a second call returns null, as does a response without a body. A single
// piece is handed over without copying; several are joined in order into one new buffer.
ByteBuffer HttpResponse::TakeBody() {
  if (body_.empty())
    return nullptr;
  if (body_.size() == 1) {
    ByteBuffer only = std::move(body_.front());
    body_.clear();
    return only;
  }
  auto joined = std::make_shared<std::vector<uint8_t>>();
  // The size must be taken before body_ is cleared; reserving it spares the loop any regrowth.
  joined->reserve(GetBodySize());
  for (const ByteBuffer& piece : body_)
    joined->insert(joined->end(), piece->begin(), piece->end());
  body_.clear();
  return joined;
}

size_t HttpResponse::GetBodySize() const {
  size_t size = 0;
  for (const ByteBuffer& piece : body_)
    size += piece->size();
  return size;
}

// Only an IPv6 address contains a colon, and the brackets keep it apart from the port: "::1" with
// port 443 gives "[::1]:443".
std::string HttpResponse::GetRemoteAddress() const {
  if (statistics_.ip.empty())
    return std::string();
  const bool v6 = statistics_.ip.find(':') != std::string::npos;
  return (v6 ? "[" + statistics_.ip + "]" : statistics_.ip) + ":" +
         std::to_string(statistics_.port);
}

}  // namespace base::net
