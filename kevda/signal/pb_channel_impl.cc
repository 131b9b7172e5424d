/*
 * Joins one protobuf channel client to the service that uses it: commands pass down to the client,
 * and its state changes, packets and certificate questions pass up to the delegate. The
 * constructor makes the client with this object as its delegate, and the destructor undoes both
 * links before the client goes. Each upward call holds delegate_mutex_ and asks Tells(), which is
 * false once the service is detached or sending is stopped. The client's error is copied on each
 * state change, so it can be read here afterwards.
 */
#include "kevda/signal/pb_channel_impl.h"

#include "base/log/log_writer.h"
#include "kevda/net/connection_builders.h"
#include "util/crypto/crypto.h"

namespace kevda::signal {

PbChannelImpl::PbChannelImpl(
    std::string host,
    int32_t port,
    uint64_t channel_id,
    ChannelClient::Delegate* delegate,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder,
    std::unique_ptr<ChannelDataInterceptor> interceptor)
    : base::StateHolder<ChannelState>(kChannelDisconnected),
      host_(std::move(host)),
      port_(port),
      connection_type_(connection_type),
      channel_id_(channel_id),
      delegate_(delegate),
      dns_resolver_(std::move(dns_resolver)),
      connection_builder_(std::move(builder)),
      interceptor_(std::move(interceptor)) {
  client_ = PbChannelClient::Create(host_, port_, this, dns_resolver_,
                                    connection_type_, connection_builder_,
                                    std::move(interceptor_));
}

// The order matters: the service is detached first, then the client loses its pointer to this
// object, and only then is it destroyed, while the mutex and the other members its events use
// still exist.
PbChannelImpl::~PbChannelImpl() {
  ResetDelegate();
  if (client_)
    client_->ClearDelegate();
  client_.reset();
}

PbChannelClient* PbChannelImpl::GetChannel() {
  if (!client_) {
    KLOG(1) << "[Signal] [PbChannel] should not come here";
    client_ =
        PbChannelClient::Create(host_, port_, this, dns_resolver_,
                                connection_type_, connection_builder_, nullptr);
  }
  return client_.get();
}

bool PbChannelImpl::Connect(const AuthInfo& auth, const DeviceInfo& device) {
  return GetChannel()->Connect(auth, device);
}

bool PbChannelImpl::Disconnect() {
  return GetChannel()->Disconnect();
}

bool PbChannelImpl::Send(const std::string& cmd,
                         const std::string& msg_id,
                         const std::string& body,
                         const std::string& module) {
  return GetChannel()->Send(cmd, msg_id, body, module);
}

// Waits for a delegate call in progress on another thread, so none is running there or starts once
// this returns. The recursive mutex lets the delegate call it from inside its own callback.
void PbChannelImpl::ResetDelegate() {
  // The client keeps this channel as its delegate (until destruction), so
  // its later state changes still update the channel's last error; they
  // only go no further.
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  delegate_ = nullptr;
}

// The flag is set before the client is told, so events caused by the client's refusals already
// find Tells() false. No lock is taken, so a delegate call already past that check still
// completes.
void PbChannelImpl::StopSending() {
  // Its owner hears nothing more of it either: a send refused from now on
  // ends the attempt with an error that is not the owner's to handle.
  given_up_.store(true, std::memory_order_release);
  if (client_)
    client_->StopSending();
}

bool PbChannelImpl::Tells() const {
  return delegate_ && !given_up_.load(std::memory_order_acquire);
}

// Reads this object's own holder, which OnStateChange() does not update: it can say disconnected
// while the delegate has been told of a connection.
ChannelState PbChannelImpl::GetState() {
  return base::StateHolder<ChannelState>::GetState();
}

ChannelErrCode PbChannelImpl::GetLastError() {
  return GetErrorCode();
}

std::string PbChannelImpl::GetLastErrorMessage() {
  return GetErrorMessage();
}

uint64_t PbChannelImpl::GetLastPongTime() {
  return GetChannel()->GetLastPongTime();
}

// Hands out the address of the map the client refers to; no copy is made here, unlike in
// GetStatistics().
const std::map<std::string, std::string>* PbChannelImpl::GetAuthResult() {
  return &GetChannel()->GetAuthResult();
}

// Copies into a member so that there is something lasting to point at; the next call overwrites
// what earlier callers still hold a pointer to.
const PbChannelStatistics* PbChannelImpl::GetStatistics() {
  statistics_ = GetChannel()->GetStatistics();
  return &statistics_;
}

const char* PbChannelImpl::GetServerIp() {
  return GetChannel()->GetServerIp();
}

void PbChannelImpl::ShakeUp(uint32_t kind) {
  GetChannel()->ShakeUp(static_cast<int32_t>(kind));
}

std::string PbChannelImpl::GenerateMsgId() {
  return util::crypto::RandomBytes(16);
}

uint64_t PbChannelImpl::GetChannelId() {
  return channel_id_;
}

void PbChannelImpl::ResetSeqNo() {
  GetChannel()->ResetSeqNo();
}

ChannelErrCode PbChannelImpl::SetError(ChannelErrCode code,
                                       const std::string& message) {
  KLOG(2) << "[Signal] [PbChannel] channel SetLastError:" << code;
  return base::ErrorHolder<ChannelErrCode>::SetError(code, message);
}

void PbChannelImpl::OnStateChange(ChannelState state) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  KLOG(6) << "[Signal] [PbChannel] ChannelState:" << state
          << " delegate_:" << static_cast<const void*>(delegate_);
  // The error is copied before the delegate hears of the state, because it may read GetLastError()
  // from inside the call. client_ is still null while Create() runs in the constructor.
  if (client_)
    SetError(client_->GetErrorCode(), client_->GetErrorMessage());
  if (Tells())
    delegate_->OnStateChange(state);
}

bool PbChannelImpl::OnIncomingData(uint32_t status,
                                   uint32_t cmd_type,
                                   const std::string& cmd,
                                   const std::string& msg_id,
                                   const std::string& body) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  if (Tells()) {
    delegate_->OnIncomingData(static_cast<int32_t>(status),
                              static_cast<int32_t>(cmd_type), cmd, msg_id,
                              body);
  }
  // The client has taken the packet off the wire either way.
  return true;
}

int32_t PbChannelImpl::OnConnectionCheck(int32_t code,
                                         const std::string& subject,
                                         const std::string& issuer,
                                         const std::tm& not_after) {
  std::lock_guard<std::recursive_mutex> lock(delegate_mutex_);
  // 0 refuses the certificate, so with nobody to ask, a failed verification stands.
  return Tells() ? delegate_->HandleSSLVerify(code, subject, issuer, not_after)
                 : 0;
}

std::unique_ptr<ChannelClient> CreatePbChannel(
    const std::string& host,
    int32_t port,
    uint64_t channel_id,
    ChannelClient::Delegate* delegate,
    std::shared_ptr<base::net::HostResolver> dns_resolver,
    int32_t connection_type,
    std::shared_ptr<kevda::net::ConnectionBuilder> builder,
    std::unique_ptr<ChannelDataInterceptor> interceptor) {
  return std::make_unique<PbChannelImpl>(
      host, port, channel_id, delegate, std::move(dns_resolver),
      connection_type, std::move(builder), std::move(interceptor));
}

}  // namespace kevda::signal
