#include "kevda/mock/mock_server.h"

#include <cstring>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/net_connection.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "util/deviceinfo/device_info.h"

namespace kevda::mock {

namespace {

using base::threading::LooperThread;

uint32_t ReadLittle32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void WriteLittle32(uint8_t* p, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

bool CutMockFrames(std::vector<uint8_t>& buffer,
                   std::vector<MockFrame>& frames) {
  size_t offset = 0;
  bool ok = true;
  while (buffer.size() - offset >= 8) {
    const uint8_t* head = buffer.data() + offset;
    const uint64_t length = ReadLittle32(head + 4);
    if (8 + length > kMaxMockFrameSize) {
      ok = false;
      break;
    }
    if (buffer.size() - offset < 8 + length)
      break;
    MockFrame frame;
    frame.type = ReadLittle32(head);
    frame.body.assign(reinterpret_cast<const char*>(head + 8),
                      static_cast<size_t>(length));
    frames.push_back(std::move(frame));
    offset += 8 + static_cast<size_t>(length);
  }
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(offset));
  return ok;
}

std::vector<uint8_t> MakeMockFrame(uint32_t type,
                                   const char* data,
                                   size_t length) {
  std::vector<uint8_t> frame(8 + length);
  WriteLittle32(frame.data(), type);
  WriteLittle32(frame.data() + 4, static_cast<uint32_t>(length));
  if (length)
    std::memcpy(frame.data() + 8, data, length);
  return frame;
}

MockServer::MockServer(uint64_t reconnect_interval_ms)
    : reconnect_interval_ms_(reconnect_interval_ms) {}

MockServer::~MockServer() {
  enabled_ = false;
  Disconnect();
}

void MockServer::SetDelegate(std::weak_ptr<MockServerDelegate> delegate) {
  delegate_ = std::move(delegate);
}

void MockServer::SetClientInfo(const std::string& name,
                               const std::string& host,
                               int32_t port,
                               bool secure) {
  if (name == name_ && host == host_ && port == port_ && secure == secure_)
    return;
  name_ = name;
  host_ = host;
  port_ = port;
  secure_ = secure;
  Disconnect();
}

void MockServer::SetEnable(bool enabled) {
  enabled_ = enabled;
  if (enabled && !connection_)
    Connect();
  else if (!enabled)
    Disconnect();
}

void MockServer::Connect() {
  if (host_.empty())
    return;
  base::net::NetConnectionProperties properties;
  properties.host = host_;
  properties.port = port_;
  // TLS, verified, towards anything but a loopback host.
  properties.auto_handshake = secure_;
  properties.dns_resolver =
      base::net::CreateHostResolver(base::net::DnsResolver::GetLocal());
  buffer_.clear();
  if (connection_)
    connection_->Release();
  connection_ = base::net::CreateConnection(1, this, properties,
                                            LooperThread::IOLooper());
  if (connection_)
    connection_->Connect();
}

void MockServer::Disconnect() {
  if (!connection_)
    return;
  std::shared_ptr<base::net::Connection> connection = std::move(connection_);
  connection->Disconnect();
  connection->Release();
}

bool MockServer::Send(uint32_t type, const char* data, size_t length) {
  if (!connection_)
    return false;
  auto frame =
      std::make_shared<std::vector<uint8_t>>(MakeMockFrame(type, data, length));
  return connection_->Send(std::move(frame));
}

void MockServer::SendClientInfo() {
  const std::string device_id = util::deviceinfo::GetUniqueDeviceId();
  base::json::JsonValue info(base::json::kJsonObject);
  info.SetJsonObject("name", base::json::JsonValue(name_));
  info.SetJsonObject("os",
                     base::json::JsonValue(util::deviceinfo::GetOSVersion()));
  info.SetJsonObject("device_id", base::json::JsonValue(device_id));
  const std::string text = info.ToStyledString();
  Send(kClientInfoMessageType, text.data(), text.size());
  KLOG(6) << "[Mock] "
          << "device_id: " << device_id;
}

void MockServer::OnConnected(
    const std::shared_ptr<base::net::Connection>& connection) {
  KLOG(6) << "[Mock] "
          << "enter";
  if (connection != connection_)
    return;
  SendClientInfo();
}

void MockServer::OnDataReceived(
    const std::shared_ptr<base::net::Connection>& connection,
    const char* data,
    size_t length) {
  if (connection != connection_)
    return;
  buffer_.insert(buffer_.end(), data, data + length);
  std::vector<MockFrame> frames;
  const bool ok = CutMockFrames(buffer_, frames);
  for (MockFrame& frame : frames)
    OnReceive(frame.type, std::move(frame.body));
  if (!ok && connection_ == connection) {
    KLOG(3) << "[Mock] "
            << "too many size";
    // Ends like a drop: a reconnect follows while enabled.
    buffer_.clear();
    connection_->Disconnect();
  }
}

void MockServer::OnReceive(uint32_t type, std::string body) {
  if (type == kIgnoredMessageType)
    return;
  KLOG(6) << "[Mock] " << type << " " << body.size();
  if (delegate_.expired())
    return;
  LooperThread::MainLooper()->PostTask(
      FROM_HERE, [delegate = delegate_, type, body = std::move(body)] {
        if (auto target = delegate.lock())
          target->OnReceiveMessage(type, body);
      });
}

void MockServer::OnDisconnected(
    const std::shared_ptr<base::net::Connection>& connection,
    base::net::ConnectionErrCode code,
    int32_t detail) {
  (void)code, (void)detail;
  KLOG(6) << "[Mock] "
          << "enter";
  if (connection != connection_)
    return;
  connection_->Release();
  connection_.reset();
  if (!enabled_)
    return;
  LooperThread::IOLooper()->PostTask(
      FROM_HERE,
      [weak = weak_from_this()] {
        if (auto server = weak.lock()) {
          if (server->enabled_ && !server->connection_)
            server->Connect();
        }
      },
      reconnect_interval_ms_);
}

void MockServer::OnDnsResolved(uint64_t cost_ms, const std::string& ip) {
  (void)cost_ms, (void)ip;
  KLOG(6) << "[Mock] "
          << "enter";
}

}  // namespace kevda::mock
