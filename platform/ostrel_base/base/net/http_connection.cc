#include "base/net/net_connection.h"

#include <strings.h>

#include <string>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/internal/http_url.h"

namespace base::net {
namespace {

bool IsField(const std::string& name, const char* wanted) {
  return strcasecmp(name.c_str(), wanted) == 0;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n", 0, 3) != std::string::npos ||
         text.find('\0') != std::string::npos;
}

bool MethodHasBody(HttpMethod method) {
  return method == HttpMethod::kPost || method == HttpMethod::kPut ||
         method == HttpMethod::kPatch;
}

}  // namespace

HttpConnection::HttpConnection(
    std::shared_ptr<HttpConnectionProperties> properties,
    std::shared_ptr<NetConnection> connection)
    : properties_(std::move(properties)), connection_(std::move(connection)) {}

HttpConnection::~HttpConnection() = default;

void HttpConnection::Connect(void* address) {
  connection_->Connect(address);
}

void HttpConnection::Send(std::shared_ptr<std::vector<uint8_t>> data) {
  last_request_bytes_ = 0;
  if (!properties_ || properties_->http3_used) {
    last_request_bytes_ = data ? data->size() : 0;
    connection_->Send(std::move(data));
    return;
  }
  const HttpConnectionProperties& p = *properties_;
  const char* method = GetMethodData(p.method);
  if (p.url.empty() || p.url != sent_url_) {
    std::optional<internal::HttpUrl> url = internal::ParseHttpUrl(p.url);
    if (!url) {
      sent_url_.clear();
    } else {
      sent_url_ = p.url;
      sent_target_ = std::move(url->target);
      sent_host_field_ = url->HostField();
    }
  }
  if (sent_url_.empty() || !method) {
    KLOG(1) << "no request to send, url invalid or method "
            << static_cast<int>(p.method);
    return;
  }
  std::string head;
  head.reserve(256);
  head.append(method).append(" ").append(sent_target_).append(" HTTP/1.1\r\n");
  bool has_host = false;
  for (const auto& [name, value] : p.headers) {
    if (IsField(name, "Content-Length") || IsField(name, "Transfer-Encoding"))
      continue;
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value)) {
      KLOG(1) << "header field with a line break dropped";
      continue;
    }
    has_host = has_host || IsField(name, "Host");
    head.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host)
    head.append("Host: ").append(sent_host_field_).append("\r\n");
  const size_t body_size = data ? data->size() : 0;
  if (body_size > 0 || MethodHasBody(p.method))
    head.append("Content-Length: ")
        .append(std::to_string(body_size))
        .append("\r\n");
  head.append("\r\n");
  last_request_bytes_ = head.size() + body_size;
  connection_->Send(
      std::make_shared<std::vector<uint8_t>>(head.begin(), head.end()));
  if (body_size > 0)
    connection_->Send(std::move(data));
}

void HttpConnection::Disconnect() {
  connection_->Disconnect();
}

void HttpConnection::SetConnectionId(const std::string& id) {
  connection_->SetConnectionId(id);
}

void HttpConnection::TlsHandshake() {
  connection_->TlsHandshake();
}

void HttpConnection::Socks5Handshake() {
  connection_->Socks5Handshake();
}

void HttpConnection::SetReceivePaused(bool paused) {
  connection_->SetReceivePaused(paused);
}

}  // namespace base::net
