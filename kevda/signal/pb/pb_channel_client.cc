/*
 * Runs one signalling channel by joining a framed connection, an authentication handler, a packet
 * processor and the watchdog, which all report back to the client. Connect opens the connection,
 * OnConnected starts the authentication under a time limit, and OnAuthDone moves the state to
 * connected and starts the heartbeat. Outgoing packets pass through SendPacket; incoming bytes are
 * parsed into packets and go to the authentication handler, the watchdog or the delegate.
 * Compare-and-set state changes decide which of several competing endings takes effect.
 */
#include "kevda/signal/pb/pb_channel_client.h"

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/net/connection_builders.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

constexpr uint32_t kCmdTypeRequest = 0;
constexpr uint32_t kCmdTypePush = 2;
constexpr uint32_t kCmdTypeAck = 3;
constexpr char kConnAccess[] = "conn_access";

// A fresh id for each packet that starts an exchange; the watchdog recognises the pong to its
// current ping by it.
std::string NewMsgId() {
  return util::crypto::RandomBytes(16);
}

}  // namespace

std::unique_ptr<PbChannelClient> PbChannelClient::Create(
    const std::string& host,
    int32_t port,
    Delegate* delegate,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder,
    std::unique_ptr<ChannelDataInterceptor> interceptor) {
  return std::make_unique<PbChannelClientImpl>(
      host, port, delegate, std::move(dns_resolver), connection_type,
      std::move(builder), std::move(interceptor));
}

PbChannelClientImpl::PbChannelClientImpl(
    std::string host,
    int32_t port,
    PbChannelClient::Delegate* delegate,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder,
    std::unique_ptr<ChannelDataInterceptor> interceptor)
    : base::StateHolder<ChannelState>(kChannelDisconnected),
      host_(std::move(host)),
      port_(port),
      connection_type_(connection_type),
      delegate_(delegate),
      dns_resolver_(std::move(dns_resolver)),
      connection_builder_(std::move(builder)),
      interceptor_(std::move(interceptor)) {
  watch_dog_ = std::make_unique<ChannelWatchDogImpl>(this);
  // The empty deleter means self_ does not own the client; it exists only so that continuations
  // can hold weak references. An ordinary deleter would destroy the object a second time.
  self_ =
      std::shared_ptr<PbChannelClientImpl>(this, [](PbChannelClientImpl*) {});
  packet_processor_ = PacketProcessor::Create(this);
}

PbChannelClientImpl::~PbChannelClientImpl() {
  // Detached first, so that the disconnect further down cannot call into an owner that is tearing
  // this client down.
  ClearDelegate();
  // Continuations hold weak references: none runs once this one is gone.
  self_.reset();
  interceptor_.reset();
  // The connection goes first so that no callback of it reaches the parts
  // released after it.
  if (connection_)
    connection_->Disconnect();
  packet_processor_.reset();
  watch_dog_.reset();
  auth_handler_.reset();
  connection_.reset();
}

bool PbChannelClientImpl::Connect(const AuthInfo& auth,
                                  const DeviceInfo& device) {
  // Only one caller can leave the disconnected state, so a second Connect during an attempt or on
  // a live channel returns false and touches nothing.
  if (!CompareAndSetState(kChannelDisconnected, kChannelConnecting)) {
    KLOG(1) << "[Signal] [ChannelClient] Already connected!";
    return false;
  }
  // The handler gets its own constant copies, so the caller's auth and device need not outlive
  // this call.
  auth_handler_ = std::make_unique<ChannelAuthHandlerImpl>(
      std::make_shared<const AuthInfo>(auth),
      std::make_shared<const DeviceInfo>(device), this);
  // A connection left from an earlier attempt is shut down before its replacement is created.
  if (connection_)
    connection_->Disconnect();
  // The builder is given away here, so a later Connect on the same object passes an empty pointer.
  connection_ = MakeConnection(std::move(connection_builder_));
  if (connection_->Connect() == PbConnection::kConnectStarted)
    return true;
  // Left in connecting with nothing armed, the attempt would hang for good:
  // the owner does not look at this result and only a state change makes it
  // try again.
  Close(kChannelErrStartFailed);
  return false;
}

std::unique_ptr<PbConnection> PbChannelClientImpl::MakeConnection(
    std::shared_ptr<kevda::net::ConnectionBuilder> builder) {
  return CreatePbConnection(host_, port_, this, dns_resolver_, connection_type_,
                            std::move(builder));
}

bool PbChannelClientImpl::Disconnect() {
  return Close(kChannelErrDisconnect);
}

// The common way down for a requested disconnect, a lost connection, bad data and both watchdog
// reports. The return value tells whether this call was the one that closed the channel.
bool PbChannelClientImpl::Close(ChannelErrCode code) {
  // The state changes before anything is shut down. If Disconnect leads back here through
  // OnDisconnected, that nested call ends at this check, so the first error code stays and the
  // delegate hears of one change only.
  if (!SetStateIfDifferent(kChannelDisconnected))
    return false;
  watch_dog_->StopAliveWatch();
  if (connection_)
    connection_->Disconnect();
  // Set before the notification, so a delegate that asks for the error code from OnStateChange
  // gets the new one.
  SetError(code, std::string());
  NotifyStateChanged(kChannelDisconnected);
  return true;
}

ChannelErrCode PbChannelClientImpl::SetError(ChannelErrCode code,
                                             const std::string& message) {
  // The earlier code is kept for the log and the return value. The qualified call is needed, as a
  // plain SetError would call this method again.
  const ChannelErrCode previous =
      base::ErrorHolder<ChannelErrCode>::SetError(code, message);
  KLOG(2) << "[Signal] [ChannelClient] channel SetError:" << code
          << ", LastError:" << previous;
  return previous;
}

void PbChannelClientImpl::NotifyStateChanged(ChannelState state) {
  // The lock stays held during the callback: ClearDelegate on another thread waits until the
  // delegate has returned. The mutex is recursive, so the delegate may call back into methods that
  // take it on the same thread.
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  KLOG(6) << "[Signal] [ChannelClient] ChannelState:" << state
          << " delegate_:" << static_cast<const void*>(delegate_);
  if (delegate_)
    delegate_->OnStateChange(state);
}

void PbChannelClientImpl::ClearDelegate() {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  delegate_ = nullptr;
}

ChannelState PbChannelClientImpl::GetState() const {
  return base::StateHolder<ChannelState>::GetState();
}

ChannelErrCode PbChannelClientImpl::GetErrorCode() const {
  return base::ErrorHolder<ChannelErrCode>::GetErrorCode();
}

std::string PbChannelClientImpl::GetErrorMessage() const {
  return base::ErrorHolder<ChannelErrCode>::GetErrorMessage();
}

void PbChannelClientImpl::ResetSeqNo() {
  std::lock_guard<std::recursive_mutex> lock(seq_mutex_);
  seq_no_ = 0;
}

uint32_t PbChannelClientImpl::NextSeqNo() {
  std::lock_guard<std::recursive_mutex> lock(seq_mutex_);
  // Incremented before use, so the first number after ResetSeqNo is 1.
  return ++seq_no_;
}

uint64_t PbChannelClientImpl::GetLastPongTime() const {
  return watch_dog_->GetLastPongTime();
}

const AuthResult& PbChannelClientImpl::GetAuthResult() const {
  // A reference to the member, not a copy: the next successful authentication overwrites what the
  // caller sees.
  return auth_result_;
}

PbChannelStatistics PbChannelClientImpl::GetStatistics() const {
  // Both values are copied under one lock, so the caller's result does not change when a later
  // connection writes new numbers.
  std::lock_guard<std::mutex> lock(statistics_mutex_);
  return {statistics_, static_cast<uint64_t>(auth_cost_ms_)};
}

const char* PbChannelClientImpl::GetServerIp() const {
  // The pointer is valid only until OnDnsResolved assigns a new address or the client is
  // destroyed; a caller that keeps it longer has to copy the text.
  return server_ip_.c_str();
}

void PbChannelClientImpl::ShakeUp(int32_t kind) {
  watch_dog_->ShakeUp(kind);
}

// --- authentication -------------------------------------------------------

int PbChannelClientImpl::SendAuthData(const std::string& body,
                                      const std::string& cmd) {
  // Returns the full send code, unlike Send, which reduces it to true or false.
  return SendPacket(cmd, NewMsgId(), body, false, kConnAccess);
}

void PbChannelClientImpl::OnAuthDone(AuthResult info) {
  ResetAuthHandler();
  // Fails when the channel was closed while the authentication was still running; a late success
  // must not bring it back. The handler has been dropped by then in either case.
  if (!CompareAndSetState(kChannelConnecting, kChannelConnected))
    return;
  auth_result_ = std::move(info);
  // Success also sets the shared timeout counter back to 0, so the next attempt in the process
  // starts with the shortest wait again.
  watch_dog_->StopAuthorizeWatch();
  watch_dog_->StartAliveWatch();
  // Stays 0 until OnConnected has stored a tick, and without that start no duration can be
  // computed. Connected at tick 5000 and authenticated at 5120 gives a cost of 120 ms.
  if (connected_time_ms_ != 0) {
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    auth_cost_ms_ = util::time::GetTickTimestampMsec() - connected_time_ms_;
    KLOG(5) << "[Signal] [ChannelClient] AuthorizeWatch stop after:"
            << auth_cost_ms_ << "ms";
  }
  NotifyStateChanged(kChannelConnected);
}

void PbChannelClientImpl::OnAuthFailed(ChannelErrCode code,
                                       const std::string& message) {
  ResetAuthHandler();
  // A failure counts only while connecting. If Close came first, its error code stays and the
  // delegate is not told a second time.
  if (!CompareAndSetState(kChannelConnecting, kChannelDisconnected))
    return;
  SetError(code, message);
  NotifyStateChanged(kChannelDisconnected);
}

void PbChannelClientImpl::ResetAuthHandler() {
  if (!auth_handler_)
    return;
  // The handler is on the stack (this runs inside its call): it goes once
  // that call has returned.
  std::shared_ptr<ChannelAuthHandler> holder(std::move(auth_handler_));
  if (auto looper = base::threading::LooperThread::CurrentLooper()) {
    looper->PostTask(FROM_HERE, [holder] {});
  }
}

// --- framed connection ----------------------------------------------------

void PbChannelClientImpl::OnConnected(
    PbConnection* connection,
    const base::net::Connection::Statistics& statistics) {
  (void)connection;
  if (auth_handler_)
    auth_handler_->Start(connection_type_ == kTls);
  // The limit runs from here, so time spent on resolving the name and connecting does not count
  // against it.
  watch_dog_->StartAuthorizeWatch();
  {
    std::lock_guard<std::mutex> lock(statistics_mutex_);
    // The starting point for the authentication cost in OnAuthDone; the lock covers the statistics
    // that GetStatistics copies.
    connected_time_ms_ = util::time::GetTickTimestampMsec();
    statistics_ = statistics;
  }
  kevda::utils::ReportQualityEvent(
      "kevda_event_pb_good_connection",
      {{"MV501", std::to_string(statistics.dns_cost_ms)},
       {"MV502", std::to_string(statistics.connect_cost_ms)},
       {"MV503", statistics.host},
       {"MV504", statistics.ip},
       {"MV505", std::to_string(statistics.port)}});
}

void PbChannelClientImpl::HandleHandshakeResult(PbConnection* connection,
                                                int32_t result) {
  (void)connection;
  KLOG(6) << "[Signal] [ChannelClient] tls handshake done, result:" << result;
  // A failed handshake ends the connection with its own error next; it must
  // not start the exchange.
  if (result == 0 && auth_handler_)
    auth_handler_->OnTlsConnected();
}

void PbChannelClientImpl::OnDisconnected(PbConnection* connection,
                                         ChannelErrCode code) {
  (void)connection;
  Close(code);
}

int32_t PbChannelClientImpl::OnConnectionCheck(int32_t code,
                                               const std::string& subject,
                                               const std::string& issuer,
                                               const std::tm& not_after) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  return delegate_
             ? delegate_->OnConnectionCheck(code, subject, issuer, not_after)
             : 0;
}

void PbChannelClientImpl::OnBadConnectionHint(const std::string& host,
                                              const std::string& ip,
                                              int32_t code,
                                              int32_t detail) {
  (void)code, (void)detail;
  KLOG(6) << "[Signal] [ChannelClient] host:" << host << ", ip:" << ip;
}

void PbChannelClientImpl::OnDnsResolved(uint64_t cost_ms,
                                        const std::string& ip) {
  server_ip_ = ip;
  KLOG(6) << "[Signal] [ChannelClient] cost_time:" << cost_ms << ", ip:" << ip;
}

// --- heartbeat ------------------------------------------------------------

void PbChannelClientImpl::OnHeartbeatBroken() {
  // Runs inside the watchdog's own timer task, and Close calls StopAliveWatch on that same
  // watchdog. This works because Close stops the watchdog but does not destroy it.
  Close(kChannelErrHeartbeatBroken);
}

void PbChannelClientImpl::OnAuthTimeout() {
  // The watchdog has already raised its counter, so the next attempt waits longer: after a first
  // limit of 15000 ms comes one of 20000.
  Close(kChannelErrAuthTimeout);
}

std::string PbChannelClientImpl::SendPing(const std::string& body) {
  const std::string msg_id = NewMsgId();
  // The result is dropped on purpose of the heartbeat: a ping that could not be sent stays
  // unanswered, and the watchdog steps its interval down just as it does for a silent server.
  Send("ping", msg_id, body, kConnAccess);
  return msg_id;
}

// --- sending --------------------------------------------------------------

bool PbChannelClientImpl::Send(const std::string& cmd,
                               const std::string& msg_id,
                               const std::string& body,
                               const std::string& module) {
  // Every code other than kSendOk becomes false. With an interceptor, true means only that the
  // frame was handed to it.
  return SendPacket(cmd, msg_id, body, false, module) == kSendOk;
}

bool PbChannelClientImpl::SendAckData(const std::string& cmd,
                                      const std::string& msg_id) {
  KLOG(3) << "[Signal] [ChannelClient] need ack, cmd:" << cmd << ", msg_id"
          << msg_id;
  KLOG(6) << "[Signal] pb ack just send head";
  // The acknowledgement repeats the command and msg_id of the push, with an empty body and module,
  // and is told from a request by its command type.
  return SendPacket(cmd, msg_id, std::string(), true, std::string()) == kSendOk;
}

void PbChannelClientImpl::StopSending() {
  // Authentication data, pings and acknowledgements are refused from now on as well, since they
  // share SendPacket. Receiving goes on, and the connection is left open.
  sending_stopped_.store(true, std::memory_order_release);
}

int PbChannelClientImpl::SendPacket(const std::string& cmd,
                                    const std::string& msg_id,
                                    const std::string& body,
                                    bool is_ack,
                                    const std::string& module) {
  // The acquire load pairs with the release store in StopSending, so a thread that sees the flag
  // also sees what was written before it was set.
  if (sending_stopped_.load(std::memory_order_acquire)) {
    KLOG(6) << "[Signal] [ChannelClient] given up, not sent: " << cmd;
    return kSendRefused;
  }
  return interceptor_ ? InterceptSendToMock(cmd, msg_id, body, is_ack, module)
                      : PackToSendData(cmd, msg_id, body, is_ack, module);
}

int PbChannelClientImpl::PackToSendData(const std::string& cmd,
                                        const std::string& msg_id,
                                        const std::string& body,
                                        bool is_ack,
                                        const std::string& module) {
  std::string frame;
  if (!packet_processor_ ||
      !packet_processor_->Pack(is_ack ? kCmdTypeAck : kCmdTypeRequest,
                               NextSeqNo(), cmd, msg_id, module, body,
                               &frame)) {
    KLOG(3) << "[Signal] [ChannelClient] packet_processor_ is null";
    return kSendNoProcessor;
  }
  // The condition covers both operands of &&, so a missing connection and a failed send both give
  // kSendRefused.
  return connection_ && connection_->Send(frame) ? kSendOk : kSendRefused;
}

int PbChannelClientImpl::InterceptSendToMock(const std::string& cmd,
                                             const std::string& msg_id,
                                             const std::string& body,
                                             bool is_ack,
                                             const std::string& module) {
  std::string frame;
  if (!packet_processor_ ||
      !packet_processor_->Pack(is_ack ? kCmdTypeAck : kCmdTypeRequest,
                               NextSeqNo(), cmd, msg_id, module, body,
                               &frame)) {
    KLOG(3) << "[Signal] [ChannelClient] packet_processor_ is null";
    return kSendNoProcessor;
  }
  std::weak_ptr<PbChannelClientImpl> weak = self_;
  // The real send happens later, on the looper this call runs on, with the bytes the interceptor
  // returns. The connection is looked up again at that point, because it may have been replaced or
  // released since.
  interceptor_->InterceptSend(frame, kPacketFramePb)
      .Then(base::threading::LooperThread::CurrentLooper(),
            [weak](const std::string& bytes) {
              if (auto self = weak.lock()) {
                if (self->connection_)
                  self->connection_->Send(bytes);
              }
            });
  // Reports the handover, not the delivery: the result of the later send does not reach the
  // caller.
  return kSendOk;
}

// --- receiving ------------------------------------------------------------

void PbChannelClientImpl::OnDataReceived(PbConnection* connection,
                                         const std::string& data) {
  (void)connection;
  InternalHandleReceivedData(data);
}

void PbChannelClientImpl::InternalHandleReceivedData(const std::string& data) {
  // Data that cannot be parsed ends the whole channel; no attempt is made to skip ahead to the
  // next packet.
  if (packet_processor_ && packet_processor_->DoParseLoop(data))
    return;
  // The log line ends in 1 if this call closed the channel and in 0 if it was already down.
  const bool closed = Close(kChannelErrBadData);
  KLOG(2) << "[Signal] [ChannelClient] packet_processor_ is null or parse "
             "error"
          << (closed ? "1" : "0");
}

void PbChannelClientImpl::OnPacket(int32_t status,
                                   uint32_t cmd_type,
                                   const std::string& cmd,
                                   const std::string& msg_id,
                                   bool need_ack,
                                   const std::string& body,
                                   const std::string& frame) {
  if (interceptor_) {
    PbInfo info;
    info.cmd_type = cmd_type;
    info.cmd = cmd;
    info.msg_id = msg_id;
    info.need_ack = need_ack;
    info.body = frame;
    std::weak_ptr<PbChannelClientImpl> weak = self_;
    interceptor_->InterceptReceivePacket(frame, info, kPacketFramePb)
        .Then(base::threading::LooperThread::CurrentLooper(),
              [weak](const PbInfo& got) {
                if (auto self = weak.lock()) {
                  self->InternalOnReceived(got.status, got.cmd_type, got.cmd,
                                           got.msg_id, got.need_ack, got.body);
                }
              });
  }
  InternalOnReceived(static_cast<uint32_t>(status), cmd_type, cmd, msg_id,
                     need_ack, body);
}

void PbChannelClientImpl::InternalOnReceived(uint32_t status,
                                             uint32_t cmd_type,
                                             const std::string& cmd,
                                             const std::string& msg_id,
                                             bool need_ack,
                                             const std::string& body) {
  KLOG(6) << "[Signal] [ChannelClient] status:" << status
          << ", cmd_type:" << cmd_type << ", cmd:" << cmd
          << ", msg_id:" << msg_id << ", need_ack:" << (need_ack ? 1 : 0);
  // Only a push that asks for it is acknowledged. This happens before the packet is passed on, so
  // the acknowledgement says that it arrived, not that the delegate handled it.
  if (cmd_type == kCmdTypePush && need_ack)
    SendAckData(cmd, msg_id);
  HandleReceivedPacket(status, cmd_type, cmd, msg_id, body);
}

void PbChannelClientImpl::HandleReceivedPacket(uint32_t status,
                                               uint32_t cmd_type,
                                               const std::string& cmd,
                                               const std::string& msg_id,
                                               const std::string& body) {
  // While authentication runs, every packet counts as part of it, whatever its command, and
  // neither the watchdog nor the delegate sees it. The state is checked too, as the handler may
  // still exist after Close.
  if (auth_handler_ && IsState(kChannelConnecting)) {
    auth_handler_->OnReceiveBuffer(static_cast<int32_t>(status), body);
    return;
  }
  // Pongs bypass MarkAlive: one with a foreign id or an error status must not clear the
  // outstanding ping, which HandleBuffer does only after its checks.
  if (cmd == "ping") {
    watch_dog_->HandleBuffer(static_cast<int32_t>(status), msg_id, body);
    return;
  }
  // Comes before the delegate check, because traffic proves the connection alive even when no
  // delegate is left to take it.
  watch_dog_->MarkAlive();
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  if (delegate_)
    delegate_->OnIncomingData(status, cmd_type, cmd, msg_id, body);
}

}  // namespace kevda::signal
