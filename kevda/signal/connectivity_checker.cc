#include "kevda/signal/connectivity_checker.h"

#include <utility>

#include "base/log/log_writer.h"
#include "kevda/net/connection_builders.h"
#include "kevda/signal/packet_header.h"
#include "kevda/signal/packet_processor.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace kevda::signal {

namespace {

constexpr int32_t kBuilderRetries = 3;

std::shared_ptr<base::threading::Looper> Main() {
  return base::threading::LooperThread::MainLooper();
}

}  // namespace

ConnectivityChecker::ConnectivityChecker() = default;

ConnectivityChecker::~ConnectivityChecker() {
  if (auto main = Main()) {
    for (auto& [connection, probe] : checks_) {
      if (probe.send_timer_id)
        main->CancelTask(probe.send_timer_id);
    }
  }
  // Dropping the connections releases them: no delegate call starts after.
  checks_.clear();
}

uint64_t ConnectivityChecker::Check(const std::string& host,
                                    int32_t port,
                                    int32_t connection_type,
                                    Delegate* delegate,
                                    std::weak_ptr<void> guard) {
  KLOG(6) << "[Signal] check start, delegate:"
          << static_cast<const void*>(delegate);
  if (!base::IsInMainThread()) {
    KLOG(1) << "[Signal] Should call file operation in main-thread!";
    return kOffMainLooper;
  }
  if (!delegate || !IsNetworkConnected())
    return 0;
  base::net::NetConnectionProperties properties;
  properties.host = host;
  properties.port = port;
  properties.type = connection_type;
  properties.connection_builder =
      kevda::net::ConnectionBuilder::Create(kBuilderRetries);
  auto connection = base::net::CreateConnection(
      base::net::kBuilderConnectionType, this, properties,
      base::threading::LooperThread::IOLooper());
  if (!connection)
    return 0;
  uint64_t id = ++last_id_;
  if (id == 0 || id == kOffMainLooper)
    id = last_id_ = 1;
  Probe& probe = checks_[connection];
  probe.id = id;
  probe.delegate = delegate;
  probe.guarded = !guard.expired();
  probe.guard = std::move(guard);
  probe.host = host;
  probe.port = port;
  connection->Connect();
  return id;
}

void ConnectivityChecker::CancelAll() {
  if (!base::IsInMainThread()) {
    KLOG(1) << "[Signal] Should call file operation in main-thread!";
    return;
  }
  for (auto& [connection, probe] : checks_)
    connection->Disconnect();
  KLOG(6) << "[Signal] cancal all";
}

bool ConnectivityChecker::IsValidConnection(
    const std::shared_ptr<base::net::Connection>& c) {
  if (!base::IsInMainThread()) {
    KLOG(1) << "[Signal] Should call this operation in main-thread!";
    return false;
  }
  return checks_.count(c) > 0;
}

bool ConnectivityChecker::IsNetworkConnected() {
  auto info = util::networkinfo::GetActiveNetworkInfo();
  const bool connected = info && info->IsConnected();
  KLOG(6) << "[Signal] network connected:" << (connected ? "1" : "0");
  return connected;
}

std::string ConnectivityChecker::PacketData(const std::string& msg_id) {
  PacketHeader header;
  const std::string head =
      header.Serialize(0, 0, "echo", msg_id, "conn_access");
  KLOG(6) << "[Signal] [PB parser] head length:" << head.size();
  return PacketProcessor::BuildPrefix(static_cast<uint16_t>(head.size()), 0) +
         head;
}

void ConnectivityChecker::OnConnected(
    const std::shared_ptr<base::net::Connection>& c) {
  auto main = Main();
  if (!main)
    return;
  main->PostTask(FROM_HERE, [weak = weak_from_this(), c] {
    auto self = weak.lock();
    if (!self)
      return;
    self->PostSendTimer(c);
    self->SendData(c);
  });
}

void ConnectivityChecker::PostSendTimer(
    const std::shared_ptr<base::net::Connection>& c) {
  auto it = checks_.find(c);
  auto main = Main();
  if (it == checks_.end() || !main)
    return;
  CancelSendTimer(it->second);
  it->second.send_timer_id = main->PostTask(
      FROM_HERE,
      [weak = weak_from_this(), c] {
        if (auto self = weak.lock())
          self->HandleSendTimeout(c);
      },
      kSendTimeoutMs);
}

void ConnectivityChecker::SendData(
    const std::shared_ptr<base::net::Connection>& c) {
  auto it = checks_.find(c);
  if (it == checks_.end())
    return;
  const std::string packet = PacketData(util::crypto::RandomBytes(16));
  c->Send(packet.data(), packet.size());
  KLOG(6) << "[Signal] [ConnectivityCheck] server:" << it->second.host
          << ",send data:" << util::crypto::EncodeHex(packet);
}

void ConnectivityChecker::OnDataSent(
    const std::shared_ptr<base::net::Connection>& c,
    size_t size) {
  KLOG(6) << "[Signal] [ConnectivityCheck] server:" << c->GetStatistics().host
          << ",send data size:" << size;
}

void ConnectivityChecker::OnHandshakeResult(
    const std::shared_ptr<base::net::Connection>&,
    int32_t) {}

void ConnectivityChecker::OnDataReceived(
    const std::shared_ptr<base::net::Connection>& c,
    const char* data,
    size_t length) {
  const std::string bytes(data, length);
  KLOG(6) << "[Signal] [ConnectivityCheck] server:" << c->GetStatistics().host
          << ",receive data :" << util::crypto::EncodeHex(bytes);
  const bool magic = length >= 2 && static_cast<uint8_t>(data[0]) == 0x86 &&
                     static_cast<uint8_t>(data[1]) == 0xBB;
  // FinishCheck: the answer decides; the close that follows finds the probe
  // reported already.
  PostReport(c, magic ? 0 : kNotEchoed, true);
  c->Disconnect();
}

void ConnectivityChecker::HandleSendTimeout(
    const std::shared_ptr<base::net::Connection>& c) {
  auto it = checks_.find(c);
  if (it == checks_.end())
    return;
  it->second.send_timer_id = 0;
  KLOG(6) << "[Signal] [ConnectivityCheck] server:" << it->second.host
          << " send timeout";
  Report(c, kNoAnswer, false);
}

void ConnectivityChecker::OnDisconnected(
    const std::shared_ptr<base::net::Connection>& c,
    base::net::ConnectionErrCode code,
    int32_t) {
  PostReport(c, code, false);
}

void ConnectivityChecker::PostReport(
    const std::shared_ptr<base::net::Connection>& c,
    int32_t code,
    bool answered) {
  auto main = Main();
  if (!main)
    return;
  main->PostTask(FROM_HERE, [weak = weak_from_this(), c, code, answered] {
    if (auto self = weak.lock())
      self->Report(c, code, answered);
  });
}

void ConnectivityChecker::CancelSendTimer(Probe& probe) {
  if (probe.send_timer_id == 0)
    return;
  if (auto main = Main())
    main->CancelTask(probe.send_timer_id);
  probe.send_timer_id = 0;
}

void ConnectivityChecker::Report(
    const std::shared_ptr<base::net::Connection>& c,
    int32_t code,
    bool answered) {
  auto it = checks_.find(c);
  if (it == checks_.end())
    return;  // reported before: a probe reports once
  Probe probe = it->second;
  CancelSendTimer(it->second);
  // The keeping of the connection ends with this report; it is dropped
  // (released) below, after the statistics are read.
  c->Disconnect();
  if (code == 0 && !answered)
    code = kClosedUnanswered;
  const base::net::Connection::Statistics statistics = c->GetStatistics();
  const int64_t cost = static_cast<int64_t>(statistics.connect_cost_ms);
  KLOG(6) << "[Signal] [ConnectivityCheck] delegate = "
          << static_cast<const void*>(probe.delegate) << ", result = " << code
          << ", ip:" << statistics.ip << ", port:" << statistics.port
          << ", cost time:" << cost;
  checks_.erase(it);
  std::shared_ptr<void> keep = probe.guard.lock();
  if (probe.guarded && !keep)
    return;
  // The delegate may start the next probe from here.
  probe.delegate->OnCheckComplete(
      probe.id, statistics.ip, statistics.port ? statistics.port : probe.port,
      code == 0, cost, code);
}

}  // namespace kevda::signal
