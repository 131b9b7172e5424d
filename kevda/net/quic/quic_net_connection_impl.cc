/*
 * Puts the base layer's connection interface on top of a pelorn QUIC request. Connect, Send and
 * Disconnect go down to the request; its callbacks come back through the wrapper to the Handle
 * methods, which change the state and tell the delegate. generation_ and close_handled_ tie a
 * queued close to its Connect, so a late one is dropped. DoReset unhooks and closes the request
 * but keeps the object, which the next Connect uses again.
 */
#include "kevda/net/quic/quic_net_connection_impl.h"

#include <utility>

#include "base/location.h"
#include "base/log/log_writer.h"
#include "base/net/sock_addr.h"
#include "base/threading/looper.h"
#include "kevda/net/quic/quic_log_service.h"
#include "kevda/util/report_util.h"

namespace kevda::net {
namespace {

using base::threading::LooperThread;

pelorn::DrelkConfig MakeConfig(bool report, bool flag) {
  pelorn::DrelkConfig config = MakeDrelkConfig(report, flag);
  config.mode = pelorn::DrelkMode::kRawStream;
  config.alpn = kQuicNetConnectionAlpn;
  return config;
}

}  // namespace

// ---- QuicNetConnectionImpl -----------------------------------------------

std::shared_ptr<QuicNetConnectionImpl> QuicNetConnectionImpl::Create(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    bool report,
    bool flag) {
  QuicLogService::Start();
  // make_shared matters: weak_from_this, used in Send and HandleRequestFinish, yields a usable
  // pointer only for an object that a shared_ptr owns.
  return std::make_shared<QuicNetConnectionImpl>(
      std::move(properties), std::move(delegate), report, flag);
}

// The wrapper gets the looper of the constructing thread, so the connection has to be made on the
// looper it is meant to live on. The request starts without a delegate; Connect sets it.
QuicNetConnectionImpl::QuicNetConnectionImpl(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    bool report,
    bool flag)
    : StateHolder(kDisconnected),
      wrapper_(
          std::make_shared<QuicDelegateWrapper>(LooperThread::CurrentLooper())),
      properties_(std::move(properties)),
      delegate_(std::move(delegate)),
      report_(report) {
  request_ = std::make_unique<pelorn::DrelkQuicRequest>(
      nullptr, MakeConfig(report, flag));
  wrapper_->AttachRequest(request_.get());
}

// The wrapper is shared and may outlive this object, so DoReset clears its pointer back first. The
// explicit reset destroys the request while wrapper_ is still held; by declaration order alone the
// wrapper would be released before it.
QuicNetConnectionImpl::~QuicNetConnectionImpl() {
  DoReset();
  request_.reset();
}

std::string QuicNetConnectionImpl::Host() const {
  return properties_ ? properties_->host : std::string();
}

bool QuicNetConnectionImpl::Reporting() const {
  return report_ && properties_ && properties_->report_switch;
}

void QuicNetConnectionImpl::Connect(void* address) {
  const std::string ip = base::net::SockaddrToIp(address);
  KLOG(6) << "[Quic] DoConnect, conn_id = " << conn_id_ << " host = " << Host()
          << ":" << ip;
  SetState(kConnecting);
  // A close queued under an earlier Connect carries the old number and no longer matches; clearing
  // the flag below lets this connect's own close through.
  ++generation_;
  close_handled_ = false;
  // DoReset cut both links, so each Connect ties them again, and does so before the request can
  // call back.
  wrapper_->connection_ = this;
  request_->SetDelegate(wrapper_.get());
  request_->Connect(Host(), ip, properties_ ? properties_->port : 0, 80);
}

void QuicNetConnectionImpl::Send(std::shared_ptr<std::vector<uint8_t>> data) {
  if (!data)
    return;
  Send(std::move(data), false);
}

void QuicNetConnectionImpl::Send(std::shared_ptr<std::vector<uint8_t>> data,
                                 bool fin) {
  // Data sent while still connecting is refused too: it is logged and dropped, not kept for later,
  // and the delegate gets no event for it.
  if (request_ && data && IsState(kConnected)) {
    SendAndTellSent(*request_, *data, fin, weak_from_this(),
                    &QuicNetConnectionImpl::delegate_);
    return;
  }
  if (properties_) {
    KLOG(3) << "[Quic] send: connect break up, can not send, conn_id = "
            << conn_id_ << " host = " << Host();
  } else {
    KLOG(3) << "[Quic] send: connect break up, can not send, host ";
  }
}

void QuicNetConnectionImpl::Disconnect() {
  KLOG(6) << "[Quic] DoDisconnect, conn_id = " << conn_id_
          << " host = " << Host();
  // Has to come first, as it reads the counters of the request before the close and the state
  // before it turns to kDisconnected.
  QuicStatisticReport();
  DoReset();
  // Closed now: a later Send is refused instead of going to the closed
  // request, and a close still queued for this connect is dropped.
  SetState(kDisconnected);
  // generation_ changes only in Connect, so it can't stop a close queued before this call; this
  // flag does.
  close_handled_ = true;
  if (auto delegate = delegate_.lock())
    delegate->OnDisconnected(0, 0);
}

void QuicNetConnectionImpl::SetReceivePaused(bool paused) {
  wrapper_->SetOwnerPaused(paused);
}

void QuicNetConnectionImpl::SetConnectionId(const std::string& id) {
  conn_id_ = id;
}

void QuicNetConnectionImpl::HandleConnected() {
  KLOG(6) << "[Quic] OnConnected, host = " << Host();
  SetState(kConnected);
  // The locked pointer keeps the delegate alive during the call; a delegate that is gone is
  // skipped.
  if (auto delegate = delegate_.lock())
    delegate->OnConnected();
}

void QuicNetConnectionImpl::HandleDataReceived(
    const std::vector<uint8_t>& data) {
  // The pointer leads into the caller's vector, so a delegate must copy what it wants to keep
  // after the call.
  if (auto delegate = delegate_.lock())
    delegate->OnDataReceived(reinterpret_cast<const char*>(data.data()),
                             static_cast<int32_t>(data.size()));
}

void QuicNetConnectionImpl::HandleRequestFinish(int stream_error) {
  KLOG(3) << "stream finish with error:" << stream_error
          << ", conn_id = " << conn_id_ << " host = " << Host();
  if (stream_error == 0)
    return;
  // Code 4 is still reported below but queues no close; other non-zero codes do both.
  if (stream_error != 4) {
    // Posted instead of called, so a close by the library that is handled first wins with its own
    // code and detail. The weak pointer covers a connection destroyed meanwhile, the generation
    // one that was connected again.
    LooperThread::CurrentLooper()->PostTask(
        FROM_HERE,
        [weak = weak_from_this(), stream_error, generation = generation_] {
          auto self = weak.lock();
          if (self && self->generation_ == generation)
            self->HandleDisconnect(stream_error, "send stream request failed");
        });
  }
  // Reported at once and not in the task, so the stream error is counted even if its queued close
  // is dropped.
  if (Reporting()) {
    utils::ReportParams params;
    params["MV501"] = std::to_string(stream_error);
    params["MV502"] = ActiveNetworkStateText();
    params["MV503"] = Host();
    utils::ReportQualityEvent("kevda_quic_stream_error", std::move(params));
  }
}

void QuicNetConnectionImpl::HandleDisconnect(int error_code,
                                             const std::string& detail) {
  if (close_handled_) {
    KLOG(6) << "[Quic] connection error:" << error_code
            << " after the close, ignored, host = " << Host();
    return;
  }
  // Set before the reset and the delegate's call, so a further close that comes in during either
  // is ignored.
  close_handled_ = true;
  KLOG(3) << "[Quic] connection error:" << error_code << ",detail:" << detail
          << ", host = " << Host();
  const bool reporting = Reporting();
  // The reset and the state change precede the delegate's call, so a delegate that connects again
  // from OnDisconnected starts from a closed connection, and nothing after the call undoes it.
  DoReset();
  const QuicConnectState previous = SetState(kDisconnected);
  // The state before the close picks the code: error 4 once connected gives -403 with detail 4,
  // error 1 while connecting gives -298 with detail 1.
  const PoolCloseCodes codes = MapQuicCloseCode(error_code, previous);
  if (auto delegate = delegate_.lock())
    delegate->OnDisconnected(codes.code, codes.detail);
  if (reporting) {
    utils::ReportParams params;
    params["MV501"] = Host();
    params["MV502"] = std::to_string(error_code);
    params["MV503"] = detail;
    params["MV504"] = std::to_string(static_cast<int32_t>(previous));
    params["MV505"] = ActiveNetworkStateText();
    utils::ReportQualityEvent("kevda_quic_connect_error", std::move(params));
  }
}

// Unhooks the wrapper and the delegate before CloseConnection, so the close made here isn't told
// back as if it came from the library. The state is left to the callers, which set it afterwards.
void QuicNetConnectionImpl::DoReset() {
  wrapper_->connection_ = nullptr;
  if (request_) {
    request_->SetDelegate(nullptr);
    // No callback runs any more: the relay's pause ends with the request.
    wrapper_->AttachRequest(nullptr);
    request_->CloseConnection();
  }
}

void QuicNetConnectionImpl::QuicStatisticReport() {
  if (!Reporting())
    return;
  const pelorn::DrelkStats stats = request_->GetDrelkStates();
  const int32_t state = static_cast<int32_t>(GetState());
  // The MV numbers mean something else in each event: MV501 is the state here, the stream error in
  // kevda_quic_stream_error and the host in kevda_quic_connect_error.
  utils::ReportParams params;
  params["MV501"] = std::to_string(state);
  params["MV502"] = stats.is_0rtt ? "1" : "0";
  params["MV503"] = std::to_string(stats.ttfb_ms);
  params["MV504"] = std::to_string(stats.complete_ms);
  params["MV505"] = std::to_string(stats.srtt_us);
  params["MV506"] = std::to_string(stats.packets_sent);
  params["MV507"] = std::to_string(stats.packets_retransmitted);
  params["MV508"] = std::to_string(stats.bytes_sent);
  params["MV509"] = std::to_string(stats.bytes_retransmitted);
  params["MV510"] = std::to_string(stats.packets_lost);
  params["MV511"] = std::to_string(stats.packets_received);
  params["MV512"] = std::to_string(stats.bytes_received);
  params["MV513"] = std::to_string(stats.stream_bytes_received);
  params["MV514"] = std::to_string(stats.migration_counts);
  params["MV515"] = Host();
  utils::ReportQualityEvent("kevda_quic_statistic", std::move(params));
  // Past the same check as the event, so with reporting off the counters aren't logged either.
  KLOG(3) << "[Quic] statistic:"
          << "is_0rtt:" << (stats.is_0rtt ? "1" : "0")
          << ",ttfb_ms:" << stats.ttfb_ms
          << ",complete_ms:" << stats.complete_ms
          << ",srtt_us:" << stats.srtt_us
          << ",packets_sent:" << stats.packets_sent
          << ",packets_retransmitted:" << stats.packets_retransmitted
          << ",packets_lost:" << stats.packets_lost
          << ",packets_received:" << stats.packets_received
          << ",bytes_received:" << stats.bytes_received
          << ",bytes_sent:" << stats.bytes_sent
          << ",bytes_retransmitted:" << stats.bytes_retransmitted
          << ",stream_bytes_received:" << stats.stream_bytes_received
          << ",migration_counts:" << stats.migration_counts
          << ",host:" << Host();
}

}  // namespace kevda::net
