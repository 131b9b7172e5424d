#include "kevda/net/quic/h3_net_connection_impl.h"

#include "base/net/internal/http_url.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/net_types.h"
#include "base/net/sock_addr.h"
#include "base/net/url/url.h"
#include "base/threading/looper.h"
#include "kevda/net/quic/quic_log_service.h"
#include "kevda/util/report_util.h"
#include "util/networkinfo/network_info.h"

namespace kevda::net {
namespace {

using base::threading::LooperThread;

constexpr char kTag[] = "[HTTP Quic] ";

}  // namespace

// ---- H3DelegateWrapper ---------------------------------------------------

void H3DelegateWrapper::OnConnect(int error_code) {
  KLOG(6) << kTag << "OnConnected error_code:" << error_code;
  QuicDelegateRelay::OnConnect(error_code);
}

void H3DelegateWrapper::OnConnectionClose(int error_code, const char* detail) {
  KLOG(6) << kTag << "OnConnectionClose error_code:" << error_code
          << " detail:" << (detail ? detail : "");
  QuicDelegateRelay::OnConnectionClose(error_code, detail);
}

void H3DelegateWrapper::OnRequestFinish(int stream_error) {
  KLOG(6) << kTag << "OnRequestFinish stream_error:" << stream_error;
  QuicDelegateRelay::OnRequestFinish(stream_error);
}

// ---- H3NetConnectionImpl -------------------------------------------------

std::shared_ptr<H3NetConnectionImpl> H3NetConnectionImpl::Create(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    bool flag) {
  QuicLogService::Start();
  return std::make_shared<H3NetConnectionImpl>(std::move(properties),
                                               std::move(delegate), flag);
}

H3NetConnectionImpl::H3NetConnectionImpl(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    bool flag)
    : StateHolder(kDisconnected),
      wrapper_(
          std::make_shared<H3DelegateWrapper>(LooperThread::CurrentLooper())),
      properties_(
          std::dynamic_pointer_cast<base::net::HttpConnectionProperties>(
              std::move(properties))),
      delegate_(std::move(delegate)) {
  request_ = std::make_unique<pelorn::DrelkQuicRequest>(
      nullptr, MakeDrelkConfig(/*collect_stats=*/false, flag));
  wrapper_->AttachRequest(request_.get());
}

H3NetConnectionImpl::~H3NetConnectionImpl() {
  KLOG(6) << kTag << "~H3NetConnectionImpl, conn_id = " << conn_id_
          << " host = " << Host() << ", path = " << path_;
  DoReset();
  request_.reset();
}

std::string H3NetConnectionImpl::Host() const {
  return properties_ ? properties_->host : std::string();
}

void H3NetConnectionImpl::Connect(void* address) {
  if (!is_valid_)
    return;
  ip_ = base::net::SockaddrToIp(address);
  KLOG(6) << kTag << "DoConnect, , conn_id = " << conn_id_
          << " host = " << Host() << ":" << ip_ << ", path = " << path_;
  SetState(kConnecting);
  wrapper_->connection_ = this;
  request_->SetDelegate(wrapper_.get());
  request_->Connect(Host(), ip_, properties_ ? properties_->port : 0, 80);
}

void H3NetConnectionImpl::Send(std::shared_ptr<std::vector<uint8_t>> data) {
  if (!is_valid_)
    return;
  const base::net::HttpMethod method =
      properties_ ? properties_->method : base::net::HttpMethod::kGet;
  const char* method_name = base::net::GetMethodData(method);
  AddHeader(":method", method_name ? method_name : "GET");
  // The request target as the client's own reader writes it for TCP, so
  // both roads send the same bytes (and no "?" without a query).
  std::optional<base::net::internal::HttpUrl> url =
      base::net::internal::ParseHttpUrl(properties_ ? properties_->url
                                                    : std::string());
  if (url) {
    AddHeader(":path", url->target);
  } else {
    KLOG(3) << kTag << "request url does not parse, conn_id = " << conn_id_;
  }
  BuildQuicHeaders();
  if (data && !data->empty())
    AddHeader("Content-Length", std::to_string(data->size()));
  if (data) {
    Send(std::move(data), true);
  } else {
    auto empty = std::make_shared<std::vector<uint8_t>>();
    const size_t size = empty->size();
    Send(std::move(empty), true);
    KLOG(6) << "empty_data size = " << size;
  }
}

void H3NetConnectionImpl::BuildQuicHeaders() {
  if (!properties_)
    return;
  if (properties_->headers.empty()) {
    KLOG(1) << "url is empty!";
  }
  if (auto url = base::net::URL::From(properties_->url)) {
    // The port belongs to the authority unless it is the scheme's own.
    std::string host = url->host();
    if (host.find(':') != std::string::npos)
      host = "[" + host + "]";
    if (url->port() > 0 && url->port() != 443)
      host += ":" + std::to_string(url->port());
    AddHeader("Host", host);
  }
  for (const auto& [name, value] : properties_->headers)
    AddHeader(name, value);
}

void H3NetConnectionImpl::AddHeader(const std::string& name,
                                    const std::string& value) {
  request_->AddHeaders(name, value, true);
  if (name == ":path") {
    // Kept for log lines only, without the query, which may carry
    // credentials.
    path_ = value.substr(0, value.find('?'));
    KLOG(6) << kTag << "handle path bind, conn_id = " << conn_id_
            << " path = " << path_;
  }
}

void H3NetConnectionImpl::Send(std::shared_ptr<std::vector<uint8_t>> data,
                               bool fin) {
  if (request_ && IsState(kConnected)) {
    SendAndTellSent(*request_, *data, fin, weak_from_this(),
                    &H3NetConnectionImpl::delegate_);
    return;
  }
  if (properties_) {
    KLOG(3) << kTag
            << "send: connect break up, can not send, conn_id = " << conn_id_
            << " host = " << Host() << ", path = " << path_;
  } else {
    KLOG(3) << kTag << "send: connect break up, can not send, host ";
  }
}

void H3NetConnectionImpl::Disconnect() {
  KLOG(6) << kTag << "DoDisconnect, conn_id = " << conn_id_
          << " host = " << Host() << ", path = " << path_;
  if (!is_valid_)
    return;
  DoReset();
  if (auto delegate = delegate_.lock())
    delegate->OnDisconnected(0, 0);
}

void H3NetConnectionImpl::SetReceivePaused(bool paused) {
  wrapper_->SetOwnerPaused(paused);
}

void H3NetConnectionImpl::SetConnectionId(const std::string& id) {
  conn_id_ = id;
}

void H3NetConnectionImpl::TlsHandshake() {
  LooperThread::CurrentLooper()->PostTask(FROM_HERE, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self)
      return;
    if (self->IsState(kDisconnected) || !self->is_valid_) {
      KLOG(3) << kTag
              << "TlsHandshake error, connection disconnected;conn_id = "
              << self->conn_id_ << " host = " << self->Host()
              << ",ip = " << self->ip_ << ", path = " << self->path_
              << ", is_valid_ = " << (self->is_valid_ ? "1" : "0");
      return;
    }
    if (auto delegate = self->delegate_.lock())
      delegate->OnTlsHandshaked();
  });
}

void H3NetConnectionImpl::HandleConnected() {
  SetState(kConnected);
  if (auto delegate = delegate_.lock()) {
    delegate->OnConnected();
    KLOG(6) << kTag << "HandleConnected in looper, conn_id = " << conn_id_
            << " host = " << Host() << ", path = " << path_;
  }
}

void H3NetConnectionImpl::HandleDataReceived(const std::vector<uint8_t>& data) {
  if (auto delegate = delegate_.lock())
    delegate->OnDataReceived(reinterpret_cast<const char*>(data.data()),
                             static_cast<int32_t>(data.size()));
}

void H3NetConnectionImpl::HandleRequestFinish(int stream_error) {
  KLOG(3) << kTag << "stream finish with error:" << stream_error
          << ", conn_id = " << conn_id_ << " host = " << Host()
          << ", path = " << path_;
  if (stream_error == 0) {
    if (auto delegate = delegate_.lock())
      delegate->OnRequestFinish();
    return;
  }
  // The library sends 4 only just before its own close of the connection.
  if (stream_error == 4)
    return;
  LooperThread::CurrentLooper()->PostTask(FROM_HERE, [weak = weak_from_this(),
                                                      stream_error] {
    if (auto self = weak.lock())
      self->HandleDisconnect(stream_error, "send stream request failed", true);
  });
}

void H3NetConnectionImpl::HandleDisconnect(int error_code,
                                           const std::string& detail,
                                           bool from_request_finish) {
  if (!is_valid_) {
    // The delegate heard the end of this connection already.
    KLOG(6) << kTag << "connection error:" << error_code
            << " after the close, ignored, conn_id = " << conn_id_;
    return;
  }
  KLOG(3) << kTag << "connection error:" << error_code
          << ", connection_id = " << conn_id_ << ",detail:" << detail
          << ", host = " << Host() << ",path = " << path_;
  ReportH3Error(error_code, detail, from_request_finish);
  DoReset();
  const QuicConnectState previous = SetState(kDisconnected);
  const PoolCloseCodes codes = MapQuicCloseCode(error_code, previous);
  if (auto delegate = delegate_.lock())
    delegate->OnDisconnected(codes.code, codes.detail);
}

void H3NetConnectionImpl::DoReset() {
  KLOG(6) << kTag << "DoReset, conn_id = " << conn_id_ << " host = " << Host()
          << ", path = " << path_;
  is_valid_ = false;
  wrapper_->connection_ = nullptr;
  if (request_) {
    request_->SetDelegate(nullptr);
    // No callback runs any more: the relay's pause ends with the request.
    wrapper_->AttachRequest(nullptr);
    request_->CloseConnection();
  }
}

void H3NetConnectionImpl::ReportH3Error(int error_code,
                                        const std::string& detail,
                                        bool from_request_finish) {
  const int32_t network_type =
      static_cast<int32_t>(util::networkinfo::GetActiveNetworkType());
  utils::ReportParams params;
  params["MV501"] = Host();
  params["MV502"] = properties_ && properties_->http3_direct ? "1" : "0";
  params["MV503"] = from_request_finish ? "1" : "0";
  params["MV504"] = std::to_string(error_code);
  params["MV505"] = detail;
  params["MV506"] = ip_;
  params["MV507"] = std::to_string(network_type);
  utils::ReportQualityEvent("kevda_h3_error", std::move(params));
  if (error_code != 0) {
    KLOG(3) << kTag << "report h3 error, conn_id = " << conn_id_
            << " host = " << Host() << ",ip = " << ip_ << ", path = " << path_
            << ", error_code = " << error_code << ", error_detail = " << detail
            << ", from_request_finish = " << (from_request_finish ? "1" : "0")
            << ", active_network_type = " << network_type;
  }
}

}  // namespace kevda::net
