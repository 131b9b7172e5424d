#include "kevda/signal/pb/pb_connection.h"

#include "base/log/log_writer.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "kevda/net/connection_builders.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

// The progress line is written when bytes are still being sent this long
// after the last Send.
constexpr uint64_t kSendProgressLogMs = 10000;

}  // namespace

ChannelErrCode TranslateConnectionError(int32_t base_error,
                                        int32_t last_check_code) {
  switch (base_error) {
    case base::net::kConnectionTimeout:
      return kChannelErrTimeout;
    case base::net::kConnectionDnsFailed:
      return kChannelErrDnsFailed;
    case base::net::kConnectionFailed:
      return kChannelErrConnectFailed;
    case base::net::kConnectionProtocolError:
      return kChannelErrSendRefused;
    case base::net::kConnectionBroken:
      return kChannelErrBroken;
    case base::net::kConnectionSslVerifyFailed:
      return kChannelErrCertificate + last_check_code;
    default:
      return kChannelErrTransport;
  }
}

PbConnectionImpl::PbConnectionImpl(
    std::string host,
    int32_t port,
    DataHandler* handler,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder)
    : handler_(handler),
      host_(std::move(host)),
      port_(port),
      connection_type_(connection_type),
      dns_resolver_(std::move(dns_resolver)),
      connection_builder_(std::move(builder)) {}

PbConnectionImpl::~PbConnectionImpl() {
  handler_ = nullptr;
  Disconnect();
}

int32_t PbConnectionImpl::CreationType(int32_t connection_type) {
  return connection_type > base::net::kBuilderConnectionType
             ? base::net::kBuilderConnectionType
             : connection_type;
}

base::net::NetConnectionProperties PbConnectionImpl::BuildProperties() const {
  base::net::NetConnectionProperties properties;
  properties.host = host_;
  properties.port = port_;
  properties.auto_handshake = true;
  properties.type = connection_type_;
  properties.dns_resolver = dns_resolver_;
  properties.connection_builder = connection_builder_;
  // Kinds above the builder kind are made by the builder (a QUIC stream runs
  // its own TLS 1.3 handshake), so the base connection adds no TLS of its
  // own.
  if (connection_type_ > base::net::kBuilderConnectionType) {
    properties.auto_handshake = false;
    properties.connect_timeout = 5000;
    properties.mode = 2;
  }
  return properties;
}

int32_t PbConnectionImpl::Connect() {
  if (connection_) {
    KLOG(1) << "[Signal] connection_ is not null";
    return kConnectExists;
  }
  const base::net::NetConnectionProperties properties = BuildProperties();
  last_check_code_ = 0;
  connection_ = base::net::CreateConnection(
      CreationType(connection_type_), this, properties,
      base::threading::LooperThread::CurrentLooper());
  return connection_ && connection_->Connect() ? kConnectStarted
                                               : kConnectRefused;
}

void PbConnectionImpl::Disconnect() {
  if (!connection_)
    return;
  // Release closes and detaches this delegate, so no callback reaches an
  // object that is being replaced or destroyed.
  std::shared_ptr<base::net::Connection> connection = std::move(connection_);
  connection->Release();
}

bool PbConnectionImpl::Send(const std::string& bytes) {
  last_to_send_timestamp_ =
      static_cast<uint64_t>(util::time::GetTimestampMsec());
  total_to_send_bytes_ += bytes.size();
  if (!connection_)
    return false;
  return connection_->Send(bytes.data(), bytes.size());
}

void PbConnectionImpl::OnConnected(
    const std::shared_ptr<base::net::Connection>& connection) {
  if (handler_)
    handler_->OnConnected(this, connection->GetStatistics());
}

void PbConnectionImpl::OnDataSent(
    const std::shared_ptr<base::net::Connection>& connection,
    size_t size) {
  (void)connection;
  total_sent_bytes_ += size;
  const uint64_t now = static_cast<uint64_t>(util::time::GetTimestampMsec());
  if (now > last_to_send_timestamp_ + kSendProgressLogMs) {
    KLOG(4) << "[Signal] now:" << now
            << " last_to_send_timestamp:" << last_to_send_timestamp_
            << " timeout:" << (now - last_to_send_timestamp_)
            << " total_to_send_bytes:" << total_to_send_bytes_
            << " total_sent_bytes:" << total_sent_bytes_;
  }
}

void PbConnectionImpl::OnHandshakeResult(
    const std::shared_ptr<base::net::Connection>& connection,
    int32_t result) {
  (void)connection;
  if (handler_)
    handler_->HandleHandshakeResult(this, result);
}

void PbConnectionImpl::OnDataReceived(
    const std::shared_ptr<base::net::Connection>& connection,
    const char* data,
    size_t length) {
  (void)connection;
  if (handler_)
    handler_->OnDataReceived(this, std::string(data, length));
}

void PbConnectionImpl::OnDisconnected(
    const std::shared_ptr<base::net::Connection>& connection,
    base::net::ConnectionErrCode code,
    int32_t detail) {
  (void)connection, (void)detail;
  if (handler_) {
    handler_->OnDisconnected(this,
                             TranslateConnectionError(code, last_check_code_));
  }
}

void PbConnectionImpl::OnBadConnectionHint(const std::string& host,
                                           const std::string& ip,
                                           base::net::ConnectionErrCode code,
                                           int32_t detail) {
  if (handler_)
    handler_->OnBadConnectionHint(host, ip, code, detail);
}

void PbConnectionImpl::OnDnsResolved(uint64_t cost_ms, const std::string& ip) {
  if (handler_)
    handler_->OnDnsResolved(cost_ms, ip);
}

int32_t PbConnectionImpl::HandleSSLVerify(
    const std::shared_ptr<base::net::Connection>& connection,
    int32_t code,
    const std::string& subject_name,
    const std::string& issuer_name,
    const std::tm& not_after) {
  (void)connection;
  if (!handler_)
    return 0;
  const int32_t answer =
      handler_->OnConnectionCheck(code, subject_name, issuer_name, not_after);
  if (answer != 1)
    last_check_code_ = code;
  return answer;
}

std::unique_ptr<PbConnection> CreatePbConnection(
    std::string host,
    int32_t port,
    PbConnection::DataHandler* handler,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder) {
  return std::make_unique<PbConnectionImpl>(
      std::move(host), port, handler, std::move(dns_resolver), connection_type,
      std::move(builder));
}

}  // namespace kevda::signal
