/*
 * Drives a connection from host name to usable link as a state machine: Start resolves the host or
 * takes an IP literal, StartAttempt opens one connection, and FailAttempt either starts the next
 * attempt or ends in Finish. Results from the resolver, the timer and the connection come back
 * through weak pointers, so none of them keeps the driver alive. Each attempt has an id, and
 * events or timers that carry an old id are ignored. Owner hooks may call Close, which is why the
 * state is read again after a hook before the work goes on.
 */
#include "base/net/internal/connection_driver.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/internal/http_url.h"
#include "base/net/resolver.h"
#include "base/net/sock_addr.h"
#include "base/threading/looper.h"
#include "util/time/time_util.h"

namespace base::net::internal {
namespace {

// However many addresses and retries, a connection gives up after these.
constexpr int32_t kMaxAttempts = 8;

}  // namespace

// Ties a connection's events to the attempt that made it. The weak pointer avoids a cycle, since
// the driver owns this object, and the locked copy keeps the driver alive while it handles the
// event.
class ConnectionDriver::AttemptDelegate final : public NetConnection::Delegate {
 public:
  AttemptDelegate(std::weak_ptr<ConnectionDriver> driver, uint64_t attempt)
      : driver_(std::move(driver)), attempt_(attempt) {}

  void OnConnected() override {
    if (auto driver = driver_.lock())
      driver->OnConnected(attempt_);
  }
  void OnTlsHandshaked() override {
    if (auto driver = driver_.lock())
      driver->OnTlsHandshaked(attempt_);
  }
  int32_t HandleSSLVerify(int32_t error,
                          const std::string& subject_name,
                          const std::string& issuer_name,
                          const std::tm& not_after) override {
    if (auto driver = driver_.lock())
      driver->OnSslVerify(attempt_, error, subject_name, issuer_name,
                          not_after);
    return 0;
  }
  void OnDataSent(size_t size) override {
    if (auto driver = driver_.lock())
      driver->OnDataSent(attempt_, size);
  }
  void OnDataReceived(const char* data, int32_t len) override {
    if (auto driver = driver_.lock())
      driver->OnDataReceived(attempt_, data, len);
  }
  void OnDisconnected(int32_t error_code, int32_t detail_error_code) override {
    if (auto driver = driver_.lock())
      driver->OnDisconnected(attempt_, error_code, detail_error_code);
  }
  void OnRequestFinish() override {
    if (auto driver = driver_.lock())
      driver->OnRequestFinish(attempt_);
  }

 private:
  const std::weak_ptr<ConnectionDriver> driver_;
  const uint64_t attempt_;
};

// A null builder or resolver is replaced by the default one; properties must not be null, as the
// body reads them at once.
ConnectionDriver::ConnectionDriver(
    std::shared_ptr<NetConnectionProperties> properties,
    std::shared_ptr<ConnectionBuilder> builder,
    std::shared_ptr<HostResolver> resolver)
    : properties_(std::move(properties)),
      builder_(builder ? std::move(builder) : GetDefaultConnectionBuilder()),
      resolver_(resolver ? std::move(resolver) : GetDefaultHostResolver()) {
  statistics_.host = properties_->host;
  statistics_.port = properties_->port;
}

ConnectionDriver::~ConnectionDriver() {
  if (timer_task_) {
    if (auto looper = looper_.lock())
      looper->CancelTask(timer_task_);
  }
  WithdrawLookup();
  if (connection_) {
    // By now weak pointers to this object no longer lock, so whatever Disconnect reports ends in
    // the delegate and calls no hook.
    ++attempt_;
    connection_->Disconnect();
  }
}

std::shared_ptr<NetConnection> ConnectionDriver::MakeConnection(
    std::shared_ptr<NetConnectionProperties> properties,
    std::weak_ptr<NetConnection::Delegate> delegate) {
  return builder_->CreateConnection(std::move(properties), std::move(delegate));
}

// Runs once: any state but kIdle makes it return, so a driver that was closed before Start stays
// closed. The driver must already be held by a shared_ptr, because weak_from_this is used for the
// callbacks. A failure may reach OnDriverDisconnected before Start returns.
void ConnectionDriver::Start() {
  if (state_ != State::kIdle)
    return;
  std::shared_ptr<threading::Looper> looper =
      threading::LooperThread::CurrentLooper();
  looper_ = looper;
  if (!looper) {
    KLOG(1) << "connection started off a looper, host " << properties_->host;
    // There is no timer, lookup or connection to tear down yet, so the state is set and the hook
    // called directly.
    state_ = State::kClosed;
    OnDriverDisconnected(kConnectionFailed, 0);
    return;
  }
  start_ms_ = util::time::GetTickTimestampMsec();
  deadline_ms_ = start_ms_ + static_cast<int64_t>(ConnectTimeout());
  const std::string& host = properties_->host;
  if (host.empty() || properties_->port <= 0 || properties_->port > 65535) {
    KLOG(1) << "cannot connect to \"" << host << "\":" << properties_->port;
    Finish(kConnectionDnsFailed, 0);
    return;
  }
  if (IsIpLiteral(host)) {
    addresses_.push_back(host);
    StartAttempt();
    return;
  }
  state_ = State::kResolving;
  ArmTimer();
  std::weak_ptr<ConnectionDriver> weak = weak_from_this();
  std::weak_ptr<threading::Looper> weak_looper = looper_;
  // The lookup ends with the connect time-out at the latest, and is
  // withdrawn as soon as the connection gives up (see WithdrawLookup).
  withdraw_lookup_ = resolver_->ResolveWithin(
      host, properties_->port, ConnectTimeout(),
      [weak, weak_looper](std::vector<std::string> addresses, int32_t error) {
        // This callback may run on another thread, so it touches no driver state and only posts to
        // the looper. The driver is locked inside the posted task, which keeps its last reference
        // from being dropped on the resolver's thread.
        std::shared_ptr<threading::Looper> strong = weak_looper.lock();
        if (!strong)
          return;
        strong->PostTask(FROM_HERE, [weak, addresses = std::move(addresses),
                                     error]() mutable {
          if (auto driver = weak.lock())
            driver->OnResolved(std::move(addresses), error);
        });
      });
}

void ConnectionDriver::OnResolved(std::vector<std::string> addresses,
                                  int32_t error) {
  // Close or the resolve time-out may have come first while this task was queued; the late answer
  // is then dropped.
  if (state_ != State::kResolving)
    return;
  // The lookup is over, so a later Finish must find nothing to withdraw.
  withdraw_lookup_ = nullptr;
  CancelTimer();
  const int64_t now = util::time::GetTickTimestampMsec();
  statistics_.dns_cost_ms = static_cast<uint64_t>(now - start_ms_);
  if (error != 0 || addresses.empty()) {
    KLOG(4) << "cannot resolve " << properties_->host << ", error " << error;
    Finish(kConnectionDnsFailed, error);
    return;
  }
  addresses_ = std::move(addresses);
  OnDriverDnsResolved(statistics_.dns_cost_ms, addresses_.front());
  if (state_ == State::kResolving)
    StartAttempt();
}

// Needs at least one address. An address that cannot be parsed, or a builder that returns null,
// still uses up an attempt, which bounds the mutual calls between this method and FailAttempt.
void ConnectionDriver::StartAttempt() {
  // The index wraps so that retries can outnumber addresses: with three addresses the fourth
  // attempt has next_address_ 3, and 3 % 3 gives the first one again.
  const size_t index = next_address_ % addresses_.size();
  next_address_ = index + 1;
  const std::string ip = addresses_[index];
  statistics_.ip = ip;
  // Taken before the increment, so the first attempt counts 0 retries.
  statistics_.retries = attempts_made_;
  ++attempts_made_;
  std::shared_ptr<IPSockAddr> address = CreateIPSockAddr(ip, properties_->port);
  if (!address) {
    FailAttempt(kConnectionFailed, 0);
    return;
  }
  state_ = State::kConnecting;
  attempt_start_ms_ = util::time::GetTickTimestampMsec();
  // MakeConnection gets only a weak pointer to the delegate, so this member is what keeps it
  // alive. The new id must be set before ArmTimer, which captures it.
  attempt_delegate_ =
      std::make_shared<AttemptDelegate>(weak_from_this(), ++attempt_);
  connection_ = MakeConnection(properties_, attempt_delegate_);
  if (!connection_) {
    FailAttempt(kConnectionFailed, 0);
    return;
  }
  // Armed before Connect, so that an outcome reported from inside Connect finds a timer it can
  // cancel.
  ArmTimer();
  connection_->Connect(address->address());
}

uint64_t ConnectionDriver::ConnectTimeout() const {
  return properties_->connect_timeout ? properties_->connect_timeout : 30000;
}

// One timer runs at a time, first for the lookup and then for each attempt. Without one_deadline_
// each of them gets the full connect time-out.
void ConnectionDriver::ArmTimer() {
  CancelTimer();
  uint64_t timeout = ConnectTimeout();
  if (one_deadline_) {
    const int64_t left = deadline_ms_ - util::time::GetTickTimestampMsec();
    // Example with three addresses and 30000 ms left: on the first attempt attempts_made_ is
    // already 1, so two are untried and it gets 30000 / 3 = 10000 ms. If that runs out, the second
    // gets 20000 / 2, and the last gets all that remains.
    timeout = left > 0 ? static_cast<uint64_t>(left) : 0;
    // Addresses not tried yet each get their share of what is left, so that
    // one silent address does not use up the time of the others.
    const int64_t untried =
        static_cast<int64_t>(addresses_.size()) - attempts_made_;
    if (state_ != State::kResolving && untried > 0)
      timeout /= static_cast<uint64_t>(untried + 1);
    timeout = std::max<uint64_t>(timeout, 1);
  }
  std::weak_ptr<ConnectionDriver> weak = weak_from_this();
  const uint64_t attempt = attempt_;
  std::shared_ptr<threading::Looper> looper = looper_.lock();
  if (!looper)
    return;
  timer_task_ = looper->PostTask(
      FROM_HERE,
      [weak, attempt] {
        auto driver = weak.lock();
        // A timer that was already due when its attempt ended finds a newer id and does nothing.
        if (!driver || driver->attempt_ != attempt)
          return;
        // Cleared first, so that the CancelTimer inside Finish or FailAttempt does not cancel the
        // task that is now running.
        driver->timer_task_ = 0;
        if (driver->state_ == State::kResolving) {
          KLOG(4) << "resolving " << driver->properties_->host << " timed out";
          driver->Finish(kConnectionTimeout, 0);
        } else if (driver->state_ == State::kConnecting ||
                   driver->state_ == State::kHandshaking) {
          driver->FailAttempt(kConnectionTimeout, 0);
        }
      },
      timeout);
}

void ConnectionDriver::CancelTimer() {
  if (timer_task_) {
    if (auto looper = looper_.lock())
      looper->CancelTask(timer_task_);
    timer_task_ = 0;
  }
}

void ConnectionDriver::WithdrawLookup() {
  // Moved out before the call, so a nested call cannot withdraw twice. A moved-from std::function
  // has an unspecified value, hence the explicit null.
  if (HostResolver::Withdraw withdraw = std::move(withdraw_lookup_)) {
    withdraw_lookup_ = nullptr;
    withdraw();
  }
}

void ConnectionDriver::DropConnection() {
  // A new attempt id first: the connection may report its end from inside
  // Disconnect, and that report must find nobody.
  ++attempt_;
  attempt_delegate_.reset();
  // The move leaves connection_ null before Disconnect runs, while the local pointer keeps the
  // connection alive until the call returns.
  if (std::shared_ptr<NetConnection> connection = std::move(connection_))
    connection->Disconnect();
}

void ConnectionDriver::ReportAttempt(bool success) {
  const int64_t cost = util::time::GetTickTimestampMsec() - attempt_start_ms_;
  OnDriverAttemptResult(statistics_.ip, success,
                        static_cast<uint64_t>(std::max<int64_t>(cost, 0)));
}

// Hooks run in a fixed order: attempt result, handshake result if TLS had begun, then the
// bad-connection hint. Only after them is a retry decided.
void ConnectionDriver::FailAttempt(int32_t code, int32_t detail) {
  CancelTimer();
  // Both flags are read before DropConnection, which clears connection_. Without a connection no
  // attempt result is reported, as attempt_start_ms_ may not have been set for this attempt.
  const bool was_handshaking = state_ == State::kHandshaking;
  const bool made = connection_ != nullptr;
  DropConnection();
  // A certificate that does not verify is the address's doing as much as a
  // refused connection: a forged DNS answer sends the host to a server that
  // cannot show its certificate, and the ranking must let go of it.
  if (made)
    ReportAttempt(false);
  KLOG(4) << "connecting to " << properties_->host << " at " << statistics_.ip
          << ":" << properties_->port << " failed, code " << code << " detail "
          << detail;
  if (was_handshaking)
    OnDriverHandshakeResult(code);
  OnDriverBadConnectionHint(statistics_.ip, code, detail);
  if (state_ == State::kClosed)
    return;
  // Every address gets a try even when fewer retries are asked for, up to the cap. Two addresses
  // and max_retry_times 4 allow max(2, 5) = 5 attempts; twelve addresses allow 8. A negative retry
  // count counts as 0.
  const int32_t allowed = std::min(
      kMaxAttempts, std::max(static_cast<int32_t>(addresses_.size()),
                             1 + std::max(0, properties_->max_retry_times)));
  const bool in_time =
      !one_deadline_ || util::time::GetTickTimestampMsec() < deadline_ms_;
  bool retry = attempts_made_ < allowed && in_time;
  if (code == kConnectionSslVerifyFailed) {
    // The address that showed a bad certificate is not tried again; one
    // other address gets its chance, as the first may have come from a
    // forged answer. A second failure means the certificate (or the host's
    // name) is what is wrong, and more addresses would not help.
    ++verify_failures_;
    ForgetAddress(statistics_.ip);
    // This replaces the general retry rule. The check for an empty list is also what keeps
    // StartAttempt from taking a remainder by zero.
    retry = verify_failures_ < 2 && !addresses_.empty() &&
            attempts_made_ < kMaxAttempts && in_time;
  }
  if (retry) {
    StartAttempt();
    return;
  }
  Finish(code, detail);
}

// Removes every copy of the address and moves next_address_ back by the entries removed before it.
// With [A, B, C] and B just tried, next_address_ is 2; the list becomes [A, C] and the index 1, so
// C is still next.
void ConnectionDriver::ForgetAddress(const std::string& ip) {
  std::vector<std::string> kept;
  size_t next = 0;
  for (size_t i = 0; i < addresses_.size(); ++i) {
    if (addresses_[i] == ip)
      continue;
    if (i < next_address_)
      ++next;
    kept.push_back(addresses_[i]);
  }
  addresses_ = std::move(kept);
  next_address_ = next;
}

// The one way to end with a report. The state is set to kClosed before the teardown and the hook,
// so a nested Finish or Close returns at once and the hook runs a single time.
void ConnectionDriver::Finish(int32_t code, int32_t detail) {
  if (state_ == State::kClosed)
    return;
  state_ = State::kClosed;
  CancelTimer();
  WithdrawLookup();
  DropConnection();
  OnDriverDisconnected(code, detail);
}

// Data is dropped without a report when there is no connection, as during the lookup, or after the
// driver has closed.
void ConnectionDriver::Send(std::shared_ptr<std::vector<uint8_t>> data) {
  if (connection_ && state_ != State::kClosed)
    connection_->Send(std::move(data));
}

// The same teardown as Finish, but the owner's hook is left out.
void ConnectionDriver::Close() {
  if (state_ == State::kClosed)
    return;
  state_ = State::kClosed;
  CancelTimer();
  WithdrawLookup();
  DropConnection();
}

void ConnectionDriver::OnConnected(uint64_t attempt) {
  if (attempt != attempt_ || state_ != State::kConnecting)
    return;
  // The timer is left running, so connecting and the TLS step share one time-out. The attempt
  // counts as a success only once TLS is done.
  if (properties_->auto_handshake) {
    state_ = State::kHandshaking;
    tls_start_ms_ = util::time::GetTickTimestampMsec();
    connection_->TlsHandshake();
    return;
  }
  CancelTimer();
  state_ = State::kConnected;
  statistics_.connect_cost_ms =
      static_cast<uint64_t>(util::time::GetTickTimestampMsec() - start_ms_);
  ReportAttempt(true);
  // The attempt-result hook may have closed the driver; a closed driver must not report that it is
  // connected.
  if (state_ == State::kConnected)
    OnDriverConnected();
}

void ConnectionDriver::OnTlsHandshaked(uint64_t attempt) {
  if (attempt != attempt_ || state_ != State::kHandshaking)
    return;
  CancelTimer();
  state_ = State::kConnected;
  const int64_t now = util::time::GetTickTimestampMsec();
  statistics_.tls_cost_ms = static_cast<uint64_t>(now - tls_start_ms_);
  // Counted from Start, so it includes the lookup and any failed attempts, whereas tls_cost_ms
  // covers just this attempt's TLS step.
  statistics_.connect_cost_ms = static_cast<uint64_t>(now - start_ms_);
  ReportAttempt(true);
  if (state_ != State::kConnected)
    return;
  OnDriverHandshakeResult(0);
  if (state_ == State::kConnected)
    OnDriverConnected();
}

void ConnectionDriver::OnSslVerify(uint64_t attempt,
                                   int32_t code,
                                   const std::string& subject,
                                   const std::string& issuer,
                                   const std::tm& not_after) {
  // No state check here, unlike the data events: the certificate is verified during the handshake,
  // before kConnected.
  if (attempt == attempt_)
    OnDriverSslVerify(code, subject, issuer, not_after);
}

void ConnectionDriver::OnDataSent(uint64_t attempt, size_t size) {
  if (attempt == attempt_ && state_ == State::kConnected)
    OnDriverDataSent(size);
}

void ConnectionDriver::OnDataReceived(uint64_t attempt,
                                      const char* data,
                                      int32_t length) {
  if (attempt == attempt_ && state_ == State::kConnected)
    OnDriverDataReceived(data, length);
}

void ConnectionDriver::OnDisconnected(uint64_t attempt,
                                      int32_t code,
                                      int32_t detail) {
  if (attempt != attempt_)
    return;
  if (state_ == State::kConnecting || state_ == State::kHandshaking) {
    // A clean end before the connection was up is still a failed attempt.
    FailAttempt(code != kConnectionOk ? code : kConnectionFailed, detail);
    return;
  }
  // The loss of an established connection is final: there is no retry, and the code is passed on
  // unchanged, even kConnectionOk.
  if (state_ == State::kConnected)
    Finish(code, detail);
}

void ConnectionDriver::OnRequestFinish(uint64_t attempt) {
  if (attempt == attempt_ && state_ == State::kConnected)
    OnDriverRequestFinish();
}

}  // namespace base::net::internal
