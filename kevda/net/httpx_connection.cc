/*
 * Races an HTTP/3 attempt against a TCP one and shows the pool a single connection. Connect starts
 * QUIC; TCP joins when the race delay runs out or takes over when QUIC fails first. Both sides
 * report through a DelegateWrapper that tags each event with its side, and the handlers move one
 * shared state. The first side to finish its TLS handshake wins, and from then on data passes from
 * that side alone. Connect needs a looper thread, since the race delay is a task posted there.
 */
#include "kevda/net/httpx_connection.h"

#include <utility>

#include "base/log/log_writer.h"
#include "base/net/http_connection_strategy.h"
#include "base/net/sock_addr.h"
#include "base/threading/looper.h"
#include "kevda/net/quic/h3_net_connection_impl.h"
#include "kevda/util/report_util.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

namespace kevda::net {

namespace {

using State = HttpConnectionXState;
using base::threading::LooperThread;

uint64_t NowMs() {
  return static_cast<uint64_t>(util::time::GetTimestampMsec());
}

int32_t StateNumber(State state) {
  return static_cast<int32_t>(state);
}

// Only the side that won the race speaks to the pool.
bool IsActiveSide(int32_t type, HttpConnectionXState state) {
  // While both sides are still connecting neither matches, and after a TCP win a late event of the
  // QUIC side fails the test as well.
  return (type == kQuicSide && state == State::kQuicConnected) ||
         (type == kDefaultSide && state == State::kTcpConnected);
}

}  // namespace

const char* ConnectionTypeName(int32_t type) {
  switch (type) {
    case kQuicSide:
      return "quic";
    case kDefaultSide:
      return "default";
    default:
      return "unknown";
  }
}

// The switch has no default, so a compiler can warn when a new state lacks a name; the final
// return catches a number outside the enumeration.
const char* GetStateName(HttpConnectionXState state) {
  switch (state) {
    case State::kDisconnected:
      return "Disconnected";
    case State::kQuicConnecting:
      return "QUIC connecting (pre-race)";
    case State::kRacing:
      return "Connection racing (QUIC & Default)";
    case State::kWaitingForQuic:
      return "Waiting for QUIC connection";
    case State::kWaitingForDefault:
      return "Waiting for Default connection";
    case State::kQuicConnected:
      return "QUIC connected";
    case State::kTcpConnected:
      return "TCP connected";
  }
  return "Unknown state";
}

// ---- DelegateWrapper
// -----------------------------------------------------------

DelegateWrapper::DelegateWrapper(
    int32_t type,
    std::shared_ptr<base::net::HttpConnectionProperties> props,
    std::weak_ptr<HttpXConnectionDelegate> owner)
    : type_(type), properties_(std::move(props)), owner_(std::move(owner)) {}

// The connection owns its wrappers, so a strong pointer back would keep both alive for good.
// Locking holds the connection for the length of the call; when it is already gone the event is
// dropped.
void DelegateWrapper::OnConnected() {
  if (auto owner = owner_.lock())
    owner->OnConnected(type_);
}

void DelegateWrapper::OnTlsHandshaked() {
  // Set before the owner is told, so that data arriving from within its handler is already let
  // through.
  tls_handshaked_ = true;
  if (auto owner = owner_.lock())
    owner->OnTlsHandshaked(type_);
}

int32_t DelegateWrapper::HandleSSLVerify(int32_t error,
                                         const std::string& subject_name,
                                         const std::string& issuer_name,
                                         const std::tm& /*not_after*/) {
  // For the log only: the base library never accepts a certificate that
  // does not verify, whatever the answer.
  if (auto owner = owner_.lock())
    return owner->HandleSSLVerify(type_, error, subject_name, issuer_name);
  return 0;
}

void DelegateWrapper::OnSocks5Handshaked() {
  if (auto owner = owner_.lock())
    owner->OnSocks5Handshaked(type_);
}

// With auto_handshake on, bytes before the end of the handshake are dropped, not queued. The flag
// is read through the shared properties at each call, so it may be set after the wrapper was made,
// as both creating methods do.
bool DelegateWrapper::MayPassData() const {
  return tls_handshaked_ || !properties_ || !properties_->auto_handshake;
}

void DelegateWrapper::OnDataSent(size_t size) {
  if (!MayPassData())
    return;
  if (auto owner = owner_.lock())
    owner->OnDataSent(type_, size);
}

void DelegateWrapper::OnDataReceived(const char* data, int32_t len) {
  if (!MayPassData())
    return;
  if (auto owner = owner_.lock())
    owner->OnDataReceived(type_, data, len);
}

void DelegateWrapper::OnDisconnected(int32_t error_code,
                                     int32_t detail_error_code) {
  // Not held back by the handshake: a side that fails before it is the very event that sends the
  // owner to the other side.
  if (auto owner = owner_.lock())
    owner->OnDisconnected(type_, error_code, detail_error_code);
}

void DelegateWrapper::OnRequestFinish() {
  if (auto owner = owner_.lock())
    owner->OnRequestFinish(type_);
}

// ---- HttpXConnection
// -------------------------------------------------------------

std::shared_ptr<HttpXConnection> HttpXConnection::Create(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    const HttpXConnectionConfig& config,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    std::shared_ptr<base::net::ConnectionBuilder> default_builder,
    QuicFactory quic_factory) {
  // The object must live in a shared_ptr, because the methods below call shared_from_this and
  // weak_from_this.
  return std::make_shared<HttpXConnection>(
      std::move(properties), config, std::move(delegate),
      std::move(default_builder), std::move(quic_factory));
}

// The cast gives null when the properties are not those of an HTTP connection. Neither side can be
// made then, which is why the later code tests properties_ before using it.
HttpXConnection::HttpXConnection(
    std::shared_ptr<base::net::NetConnectionProperties> properties,
    const HttpXConnectionConfig& config,
    std::weak_ptr<base::net::NetConnection::Delegate> delegate,
    std::shared_ptr<base::net::ConnectionBuilder> default_builder,
    QuicFactory quic_factory)
    : StateHolder(State::kDisconnected),
      properties_(
          std::dynamic_pointer_cast<base::net::HttpConnectionProperties>(
              properties)),
      delegate_(std::move(delegate)),
      default_builder_(std::move(default_builder)),
      config_(config),
      quic_factory_(std::move(quic_factory)) {
  // A factory passed by the caller takes precedence; the built-in one makes the HTTP/3 connection.
  if (!quic_factory_) {
    quic_factory_ = [](std::shared_ptr<base::net::NetConnectionProperties> p,
                       std::weak_ptr<base::net::NetConnection::Delegate> d,
                       bool flag) -> std::shared_ptr<base::net::NetConnection> {
      return H3NetConnectionImpl::Create(std::move(p), std::move(d), flag);
    };
  }
}

HttpXConnection::~HttpXConnection() = default;

// The state is read at the moment of the call, so the same connection logs a different prefix
// before and after a SetState.
std::string HttpXConnection::LogPrefix() const {
  return "http_x_" + connection_id_ + "_[" + GetStateName(GetState()) + "] ";
}

// To be called before Connect: the sides take their names from it when they are started, and a
// later change does not reach a side already connecting.
void HttpXConnection::SetConnectionId(const std::string& id) {
  connection_id_ = id;
}

// Starts an attempt with QUIC alone and leaves TCP to the race task or to a QUIC failure. Called
// off a looper it gives up before touching the state. Called on a connection still in use, it
// first lets go of the old sides and begins again.
void HttpXConnection::Connect(void* address) {
  connect_start_ms_ = NowMs();
  std::shared_ptr<base::threading::Looper> looper =
      LooperThread::CurrentLooper();
  if (!looper) {
    KLOG(1) << "Connect called off a looper";
    return;
  }
  connect_looper_ = looper;
  if (!IsState(State::kDisconnected)) {
    KLOG(1) << LogPrefix() << "is not in state kDisconnected,current state:"
            << StateNumber(GetState());
    // The old attempt's sides are let go rather than awaited: reusing a QUIC
    // side that is just being reset would lose the race by default.
    ReleaseSides();
  }
  // Belongs to the new attempt: while it is set, a finished handshake wins nothing and a QUIC
  // failure does not fall back to TCP.
  disconnect_requested_ = false;
  // Kept for the TCP side, which may start long after this call has returned.
  address_ = base::net::CreateIPSockAddr(address);
  if (!quic_connection_)
    CreateQuicConnection();
  if (!quic_connection_) {
    KLOG(1) << LogPrefix() << "Failed to create QUIC connection";
    // The state is still kDisconnected here, so TCP starts alone, in kWaitingForDefault.
    StartDefaultConnectionImmediately();
    return;
  }
  // Set before the side is started: should it fail from inside its Connect, the handler must find
  // kQuicConnecting in order to fall back to TCP.
  SetState(State::kQuicConnecting);
  // The local pointer keeps the side alive through its own Connect, even if an event resets the
  // member meanwhile.
  std::shared_ptr<base::net::NetConnection> quic = quic_connection_;
  quic->SetConnectionId("quic_" + connection_id_);
  quic->Connect(address_ ? address_->address() : address);
  ScheduleRaceTask();
}

// Ends an attempt without telling the pool. The members, the wrappers and the state are cleared
// first and the sides disconnected last, from local copies. The sides were given their wrappers as
// weak pointers, so once the wrappers are gone a late event of an old side no longer leads back
// into the new attempt.
void HttpXConnection::ReleaseSides() {
  CancelRaceTask();
  std::shared_ptr<base::net::NetConnection> quic = quic_connection_;
  std::shared_ptr<base::net::NetConnection> tcp = default_connection_;
  ResetConnections();
  SetState(State::kDisconnected);
  if (quic)
    quic->Disconnect();
  if (tcp)
    tcp->Disconnect();
}

// Works on a copy of the pool's properties, so that the settings of one side touch neither the
// pool nor the other side. The wrapper must be kept in a member, because the side receives its
// delegate as a weak pointer. Without properties no side is made, which Connect takes as a reason
// to go to TCP.
void HttpXConnection::CreateQuicConnection() {
  if (!properties_)
    return;
  quic_properties_ =
      std::make_shared<base::net::HttpConnectionProperties>(*properties_);
  quic_wrapper_ = std::make_shared<DelegateWrapper>(
      kQuicSide, quic_properties_,
      std::weak_ptr<HttpXConnectionDelegate>(shared_from_this()));
  // The wrapper holds this same object, so the change also switches on its gate for early data,
  // and OnConnected now starts the TLS handshake.
  quic_properties_->auto_handshake = true;
  quic_connection_ =
      quic_factory_(quic_properties_, quic_wrapper_, config_.h3_config_flag);
}

// Returns null without a builder or properties; the caller then leaves the state as it was.
std::shared_ptr<base::net::NetConnection>
HttpXConnection::CreateDefaultConnection() {
  if (!default_builder_ || !properties_)
    return nullptr;
  default_properties_ =
      std::make_shared<base::net::HttpConnectionProperties>(*properties_);
  default_wrapper_ = std::make_shared<DelegateWrapper>(
      kDefaultSide, default_properties_,
      std::weak_ptr<HttpXConnectionDelegate>(shared_from_this()));
  default_properties_->auto_handshake = true;
  return default_builder_->CreateConnection(default_properties_,
                                            default_wrapper_);
}

// Any earlier task is cancelled first, so at most one is pending. With the race switched off TCP
// still starts, but only after QUIC has failed or could not be made.
void HttpXConnection::ScheduleRaceTask() {
  CancelRaceTask();
  if (!config_.enable_race_task)
    return;
  uint64_t delay = static_cast<uint64_t>(config_.delay_race_task_time);
  // The wait is cut to the connect timeout: with a delay of 500 and a timeout of 300, TCP starts
  // after 300, not after the attempt should have ended.
  if (properties_ && properties_->connect_timeout < delay)
    delay = properties_->connect_timeout;
  std::shared_ptr<base::threading::Looper> looper = connect_looper_.lock();
  if (!looper)
    return;
  // The pending task holds the connection weakly, so it does not prolong its life; if the
  // connection is gone the task does nothing.
  std::weak_ptr<HttpXConnection> weak = weak_from_this();
  race_task_id_ = looper->PostTask(
      FROM_HERE,
      [weak] {
        auto self = weak.lock();
        if (!self)
          return;
        // The id is cleared before TCP is started, because a task that is already running has
        // nothing left to cancel.
        KLOG(4) << self->LogPrefix() << "race task timeout";
        self->race_task_id_ = 0;
        self->StartDefaultConnectionImmediately();
      },
      delay);
}

void HttpXConnection::CancelRaceTask() {
  // Zero stands for no pending task, which makes a repeated call harmless.
  if (race_task_id_ == 0)
    return;
  // On the looper it was posted to, which is not the current one when the
  // connection is let go elsewhere.
  if (auto looper = connect_looper_.lock())
    looper->CancelTask(race_task_id_);
  race_task_id_ = 0;
}

// The state tells how TCP joins. From kQuicConnecting, when the race delay is over, it becomes a
// race. From kDisconnected, when QUIC failed or could not be made, TCP runs alone in
// kWaitingForDefault. In any other state both exchanges below fail and nothing is started, so a
// late call does not open a second TCP connection.
void HttpXConnection::StartDefaultConnectionImmediately() {
  if (!address_ || !address_->IsValid()) {
    KLOG(1) << LogPrefix() << "no address";
    return;
  }
  const State state = GetState();
  if (state == State::kDisconnected || state == State::kQuicConnecting) {
    // Made before the state changes: if no TCP side can be had, a QUIC attempt under way stays in
    // kQuicConnecting and goes on alone.
    default_connection_ = CreateDefaultConnection();
    if (!default_connection_) {
      KLOG(1) << LogPrefix() << "no default connection";
      return;
    }
  } else {
    KLOG(1) << LogPrefix() << "default connection not needed";
  }
  if (CompareAndSetState(State::kDisconnected, State::kWaitingForDefault) ||
      CompareAndSetState(State::kQuicConnecting, State::kRacing)) {
    default_start_ms_ = NowMs();
    KLOG(6) << LogPrefix() << " start default connection immediately";
    // As with QUIC, a local pointer holds the side during its Connect.
    std::shared_ptr<base::net::NetConnection> tcp = default_connection_;
    tcp->SetConnectionId("default_" + connection_id_);
    tcp->Connect(address_->address());
    return;
  }
  KLOG(1) << LogPrefix() << "Check State Failed:" << StateNumber(GetState());
}

// Merely the transport is up at this point. The handshake of that side is started, and the pool
// hears nothing until it is done; with both sides up, their handshakes race.
void HttpXConnection::OnConnected(int32_t type) {
  std::shared_ptr<base::net::NetConnection> side;
  if (type == kDefaultSide && default_properties_ &&
      default_properties_->auto_handshake)
    side = default_connection_;
  else if (type == kQuicSide && quic_properties_ &&
           quic_properties_->auto_handshake)
    side = quic_connection_;
  if (side) {
    side->TlsHandshake();
    return;
  }
  KLOG(1) << LogPrefix() << "OnConnected type:" << ConnectionTypeName(type);
}

// Decides the race. The handlers change the state just for a side that may win, so comparing the
// state before and after tells a win from a late or repeated handshake.
void HttpXConnection::OnTlsHandshaked(int32_t type) {
  // The pool's handler may drop its last reference to this connection; the local one keeps the
  // object valid to the end of the method.
  auto self = shared_from_this();
  if (disconnect_requested_) {
    // The pool ended this attempt; a side that finishes now wins nothing.
    KLOG(4) << LogPrefix() << "handshake of " << ConnectionTypeName(type)
            << " after disconnect, ignored";
    return;
  }
  const State before = GetState();
  if (type == kQuicSide)
    HandleH3Connected();
  else if (type == kDefaultSide)
    HandleDefaultConnected();
  const State state = GetState();
  // Two examples: a QUIC handshake in kTcpConnected leaves the state alone and is no win; a second
  // one in kQuicConnected finds the right state but no change, so the pool is not told twice.
  const bool won = state != before &&
                   ((type == kQuicSide && state == State::kQuicConnected) ||
                    (type == kDefaultSide && state == State::kTcpConnected));
  // Only a side that just won says what the connection runs on: a late
  // handshake of a loser must not turn the pool's framing over.
  if (!won)
    return;
  if (properties_)
    properties_->http3_used = type == kQuicSide;
  // A pause may have come while the side was still connecting, when a
  // transport cannot take it yet.
  if (std::shared_ptr<base::net::NetConnection> winner = ActiveConnection())
    winner->SetReceivePaused(receive_paused_);
  connected_ms_ = NowMs();
  // The pool hears of the connection after http3_used and the pause are settled, so its handler
  // can rely on both.
  if (auto delegate = delegate_.lock())
    delegate->OnConnected();
  // The rest concerns TCP wins alone, since they say something about QUIC on this host.
  if (state != State::kTcpConnected || !properties_)
    return;
  // With Connect at 1000, TCP started at 1300 and its handshake done at 1450, the total is 450, of
  // which TCP took 150 and the wait before it 300.
  const std::string total = std::to_string(connected_ms_ - connect_start_ms_);
  utils::ReportQualityEvent(
      "kevda_default_connection_active",
      {{"MV501", properties_->host},
       {"MV502", total},
       {"MV503", std::to_string(connected_ms_ - default_start_ms_)},
       {"MV504", std::to_string(default_start_ms_ - connect_start_ms_)},
       {"MV505", config_.h3_config_flag ? "1" : "0"},
       {"MV506", std::to_string(config_.delay_race_task_time)},
       {"MV507", std::to_string(last_quic_detail_error_)}});
  KLOG(4) << LogPrefix()
          << "default connection connected, mark quic unavailable: "
          << properties_->host
          << " quic connected failed error_code:" << last_quic_detail_error_
          << " total_cost:" << total;
  if (auto strategy = base::net::HttpConnectionStrategy::GetInstance()) {
    // A TCP win is marked against the host even if QUIC had merely been slower; enough such marks
    // make the strategy stop offering QUIC for it.
    strategy->MarkHttpXResult(properties_->host, true);
  } else {
    KLOG(1) << "no strategy";
  }
}

// Leaves the state alone when QUIC may not win, which the caller reads as no win.
void HttpXConnection::HandleH3Connected() {
  switch (GetState()) {
    case State::kQuicConnecting:
      // TCP has not been started yet, and with the task gone it will not be.
      CancelRaceTask();
      SetState(State::kQuicConnected);
      break;
    case State::kRacing:
      if (std::shared_ptr<base::net::NetConnection> tcp = default_connection_) {
        KLOG(6) << LogPrefix()
                << "disconnect default connection , because quic connection "
                   "connected";
        // If the side reports its end from inside this call, the state passes through
        // kWaitingForQuic and is set right just below. If it reports later, it finds
        // kQuicConnected and the pool hears nothing of it.
        tcp->Disconnect();
      }
      SetState(State::kQuicConnected);
      break;
    // TCP has already failed here, so there is no other side to close.
    case State::kWaitingForQuic:
      SetState(State::kQuicConnected);
      break;
    default:
      KLOG(1) << LogPrefix() << " unexpected state:" << StateNumber(GetState());
      break;
  }
}

// The mirror of the QUIC case, without a branch for kQuicConnecting: TCP is not started while the
// state stays there.
void HttpXConnection::HandleDefaultConnected() {
  KLOG(4) << LogPrefix() << "default connection connected";
  switch (GetState()) {
    case State::kRacing:
      if (std::shared_ptr<base::net::NetConnection> quic = quic_connection_) {
        KLOG(6) << LogPrefix()
                << "disconnect quic connection , because default connection "
                   "connected";
        // A report from inside this call moves the state to kWaitingForDefault, from where the
        // next line still makes it connected; a later one is logged and otherwise ignored.
        quic->Disconnect();
      }
      SetState(State::kTcpConnected);
      break;
    case State::kWaitingForDefault:
      SetState(State::kTcpConnected);
      break;
    default:
      KLOG(1) << LogPrefix() << " unexpected state:" << StateNumber(GetState());
      break;
  }
}

int32_t HttpXConnection::HandleSSLVerify(int32_t type,
                                         int32_t error,
                                         const std::string& subject_name,
                                         const std::string& issuer_name) {
  KLOG(3) << LogPrefix() << "type:" << ConnectionTypeName(type)
          << " error:" << error << " subject_name:" << subject_name
          << " issuer_name:" << issuer_name;
  return 0;
}

void HttpXConnection::OnSocks5Handshaked(int32_t type) {
  KLOG(1) << LogPrefix()
          << "OnSocks5Handshaked type:" << ConnectionTypeName(type);
}

void HttpXConnection::Socks5Handshake() {
  KLOG(1) << LogPrefix() << "Should not call this function";
}

// The wish is remembered because the sides may not exist yet or may be unable to obey;
// OnTlsHandshaked applies it again to the winner. Both sides are told, as either may still win.
void HttpXConnection::SetReceivePaused(bool paused) {
  receive_paused_ = paused;
  if (quic_connection_)
    quic_connection_->SetReceivePaused(paused);
  if (default_connection_)
    default_connection_->SetReceivePaused(paused);
}

// Lets the handler of that side move the state, then judges by the result whether the whole
// connection is over. The local reference keeps the object alive while the pool's handler runs.
void HttpXConnection::OnDisconnected(int32_t type,
                                     int32_t error_code,
                                     int32_t detail_error_code) {
  auto self = shared_from_this();
  if (type == kQuicSide)
    HandleH3Disconnected(error_code, detail_error_code);
  else if (type == kDefaultSide)
    HandleDefaultDisconnected(error_code, detail_error_code);
  // A failure of QUIC before the race shows the two outcomes: if TCP could be started the state is
  // now kWaitingForDefault and the pool is not told; if not, it is still kDisconnected and the
  // pool gets QUIC's error codes.
  const State state = GetState();
  if (state == State::kDisconnected) {
    // Released before the pool hears of it, so that a Connect from inside
    // its handler starts from clean sides.
    ResetConnections();
    if (auto delegate = delegate_.lock())
      delegate->OnDisconnected(error_code, detail_error_code);
    return;
  }
  // The other side may still succeed, so the loss of this one stays internal.
  if (state == State::kWaitingForDefault || state == State::kWaitingForQuic)
    return;
  KLOG(1) << LogPrefix() << "Check State Unexpected:" << StateNumber(state);
}

void HttpXConnection::HandleH3Disconnected(int32_t error_code,
                                           int32_t detail_error_code) {
  last_quic_detail_error_ = detail_error_code;
  // Just the loss of a working QUIC connection that the pool did not ask to end is reported to the
  // strategy as a failure.
  if (IsState(State::kQuicConnected) && !disconnect_requested_) {
    // Without an active network the loss says nothing about QUIC, and a zero code is no error, so
    // neither is held against the host.
    if (error_code != 0 && util::networkinfo::GetActiveNetworkType() !=
                               util::networkinfo::kNetworkTypeNone) {
      const std::string host = properties_ ? properties_->host : std::string();
      const std::string ip = address_ && address_->IsValid()
                                 ? base::net::SockaddrToIp(address_->address())
                                 : std::string();
      // The code -401 with the QUIC flag set is one the strategy counts towards degrading the
      // host.
      if (auto strategy = base::net::HttpConnectionStrategy::GetInstance())
        strategy->OnRequestResult(host, true, -401);
      KLOG(3) << LogPrefix() << "h3 connection disconnected"
              << " err_code:" << error_code
              << " detail_err_code:" << detail_error_code << " host:" << host
              << " ip:" << ip << " type:"
              << static_cast<int32_t>(
                     util::networkinfo::GetActiveNetworkType());
    }
  } else {
    KLOG(4) << LogPrefix()
            << "h3 connection disconnected err_code:" << error_code
            << " detail_err_code:" << detail_error_code;
  }
  switch (GetState()) {
    case State::kQuicConnecting:
      CancelRaceTask();
      if (disconnect_requested_) {
        // The pool's own Disconnect, not a QUIC failure: the attempt ends.
        SetState(State::kDisconnected);
        break;
      }
      KLOG(3) << LogPrefix()
              << "Quic Connection failed,StartDefaultConnectionImmediately";
      // QUIC is finished, so this must not become a race: starting from kDisconnected takes TCP to
      // kWaitingForDefault, where its own failure ends the attempt.
      SetState(State::kDisconnected);
      StartDefaultConnectionImmediately();
      break;
    case State::kRacing:
      KLOG(6) << LogPrefix()
              << "h3 connection disconnected, waiting default connection";
      SetState(State::kWaitingForDefault);
      break;
    // TCP has already failed in the first state and was closed or not started in the second, so
    // nothing remains to wait for.
    case State::kWaitingForQuic:
    case State::kQuicConnected:
      SetState(State::kDisconnected);
      break;
    // Reached for instance by the loser of a race that closes after the TCP win; the state must
    // stay as it is.
    default:
      KLOG(1) << LogPrefix() << " err_code:" << error_code
              << " detail_err_code:" << detail_error_code;
      break;
  }
}

// The counterpart for TCP. During a race QUIC is left to decide alone; otherwise the loss ends the
// connection. Nothing goes to the strategy, since a TCP failure tells nothing about QUIC.
void HttpXConnection::HandleDefaultDisconnected(int32_t error_code,
                                                int32_t detail_error_code) {
  if (!IsState(State::kTcpConnected)) {
    KLOG(4) << LogPrefix() << "will be disconnected err_code:" << error_code
            << " detail_err_code:" << detail_error_code;
  }
  switch (GetState()) {
    case State::kRacing:
      SetState(State::kWaitingForQuic);
      break;
    case State::kWaitingForDefault:
    case State::kTcpConnected:
      SetState(State::kDisconnected);
      break;
    // A TCP side closed because QUIC won ends here, with kQuicConnected untouched.
    default:
      KLOG(1) << LogPrefix() << " err_code:" << error_code
              << " detail_err_code:" << detail_error_code;
      break;
  }
}

void HttpXConnection::OnDataSent(int32_t type, size_t size) {
  if (!IsActiveSide(type, GetState())) {
    KLOG(1) << LogPrefix() << "Invalid connection type for data sent:"
            << ConnectionTypeName(type);
    return;
  }
  if (auto delegate = delegate_.lock())
    delegate->OnDataSent(size);
}

void HttpXConnection::OnDataReceived(int32_t type,
                                     const char* data,
                                     int32_t len) {
  if (!IsActiveSide(type, GetState())) {
    KLOG(1) << LogPrefix() << "Invalid connection type for data received:"
            << ConnectionTypeName(type);
    return;
  }
  if (auto delegate = delegate_.lock())
    delegate->OnDataReceived(data, len);
}

void HttpXConnection::OnRequestFinish(int32_t type) {
  if (!IsActiveSide(type, GetState())) {
    KLOG(1) << LogPrefix();
    return;
  }
  if (auto delegate = delegate_.lock())
    delegate->OnRequestFinish();
}

// Null until a side has won, and again once the connection has ended, so callers must test the
// result.
std::shared_ptr<base::net::HttpConnectionProperties>
HttpXConnection::ActiveConnectionProps() {
  const State state = GetState();
  if (state == State::kQuicConnected)
    return quic_properties_;
  if (state == State::kTcpConnected)
    return default_properties_;
  KLOG(1) << LogPrefix() << "no active connection:" << StateNumber(state);
  return nullptr;
}

std::shared_ptr<base::net::NetConnection> HttpXConnection::ActiveConnection() {
  const State state = GetState();
  if (state == State::kQuicConnected)
    return quic_connection_;
  if (state == State::kTcpConnected)
    return default_connection_;
  KLOG(1) << LogPrefix() << "no active connection:" << StateNumber(state);
  return nullptr;
}

// The winner works on its own copy of the properties, made when the side was created. What the
// pool has set for this request since then is therefore copied over before the data goes out;
// otherwise a second request on the connection would carry the address and headers of the first.
void HttpXConnection::Send(std::shared_ptr<std::vector<uint8_t>> data) {
  if (auto props = ActiveConnectionProps(); props && properties_) {
    props->url = properties_->url;
    props->headers = properties_->headers;
    props->method = properties_->method;
    props->report_switch = properties_->report_switch;
  }
  if (std::shared_ptr<base::net::NetConnection> active = ActiveConnection()) {
    active->Send(std::move(data));
    return;
  }
  // The data is dropped here and the delegate gets no event for it.
  KLOG(1) << LogPrefix() << "no active connection for send";
}

// Asks the sides to close and leaves the state to their reports, so the pool hears of the end
// through OnDisconnected. During a race the first report leads to one of the waiting states and
// the second to kDisconnected, which gives the pool one event rather than two.
void HttpXConnection::Disconnect() {
  const State state = GetState();
  // Nothing is running, so no event follows this call.
  if (state == State::kDisconnected) {
    KLOG(3) << LogPrefix() << "already disconnected";
    return;
  }
  auto self = shared_from_this();
  // Must precede the calls below: a QUIC side that reports its end at once would otherwise look
  // like a failed attempt and start TCP.
  disconnect_requested_ = true;
  if (state == State::kQuicConnecting)
    CancelRaceTask();
  // Copies of both pointers are taken because a report from the first side may reset the members
  // before the second is reached. The state was likewise read once at the start.
  std::shared_ptr<base::net::NetConnection> quic = quic_connection_;
  std::shared_ptr<base::net::NetConnection> tcp = default_connection_;
  if (quic &&
      (state == State::kQuicConnecting || state == State::kRacing ||
       state == State::kWaitingForQuic || state == State::kQuicConnected))
    quic->Disconnect();
  if (tcp && (state == State::kRacing || state == State::kWaitingForDefault ||
              state == State::kTcpConnected))
    tcp->Disconnect();
}

// The winner has already done its TLS handshake when the pool learns of the connection, so this
// just gives the expected answer. It is posted so that the pool's handler does not run inside the
// pool's own call, and it needs a looper on the calling thread.
void HttpXConnection::TlsHandshake() {
  std::weak_ptr<HttpXConnection> weak = weak_from_this();
  LooperThread::CurrentLooper()->PostTask(FROM_HERE, [weak] {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto delegate = self->delegate_.lock())
      delegate->OnTlsHandshaked();
  });
}

// Drops the sides without disconnecting them and leaves the state to the caller. The address, the
// id and the pool's own properties stay for the next Connect, which makes new sides because the
// QUIC pointer is now empty.
void HttpXConnection::ResetConnections() {
  quic_connection_.reset();
  default_connection_.reset();
  quic_properties_.reset();
  default_properties_.reset();
  quic_wrapper_.reset();
  default_wrapper_.reset();
}

}  // namespace kevda::net
