// Gets a NetConnection up: resolves the host, makes one connection per
// attempt through a builder, tries the host's addresses in turn with a
// time-out each, runs the TLS step when the properties ask for it, and then
// passes the connection's events to its owner. Shared by the HTTP pool and
// the raw connections. Lives on one looper: the one current at Start.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net/connection.h"
#include "base/net/net_connection.h"

namespace base::threading {
class Looper;
}

namespace base::net::internal {

class ConnectionDriver : public std::enable_shared_from_this<ConnectionDriver> {
 public:
  ConnectionDriver(std::shared_ptr<NetConnectionProperties> properties,
                   std::shared_ptr<ConnectionBuilder> builder,
                   std::shared_ptr<HostResolver> resolver);
  virtual ~ConnectionDriver();

  ConnectionDriver(const ConnectionDriver&) = delete;
  ConnectionDriver& operator=(const ConnectionDriver&) = delete;

  // Starts connecting; the outcome is OnDriverConnected or
  // OnDriverDisconnected.
  void Start();
  void Send(std::shared_ptr<std::vector<uint8_t>> data);
  // Closes the connection; no hook is called afterwards.
  void Close();

  bool IsConnected() const { return state_ == State::kConnected; }
  bool IsClosed() const { return state_ == State::kClosed; }
  const std::shared_ptr<NetConnectionProperties>& properties() const {
    return properties_;
  }
  const std::shared_ptr<NetConnection>& connection() const {
    return connection_;
  }
  const Connection::Statistics& statistics() const { return statistics_; }
  std::shared_ptr<threading::Looper> looper() const { return looper_.lock(); }

 protected:
  // Makes the connection of one attempt; the default asks the builder.
  virtual std::shared_ptr<NetConnection> MakeConnection(
      std::shared_ptr<NetConnectionProperties> properties,
      std::weak_ptr<NetConnection::Delegate> delegate);

  // Makes the connect time-out one deadline for the whole connection phase
  // (resolving, every address, every attempt) instead of a time-out per
  // attempt. Before Start.
  void UseOneDeadline() { one_deadline_ = true; }

  virtual void OnDriverDnsResolved(uint64_t cost_ms, const std::string& ip) {
    (void)cost_ms, (void)ip;
  }
  // An attempt on `ip` ended: the connection is up, or the address could
  // not be reached in time or showed a certificate that does not verify
  // (attempts given up by the owner are not the address's doing and are not
  // reported).
  virtual void OnDriverAttemptResult(const std::string& ip,
                                     bool success,
                                     uint64_t cost_ms) {
    (void)ip, (void)success, (void)cost_ms;
  }
  virtual void OnDriverBadConnectionHint(const std::string& ip,
                                         int32_t code,
                                         int32_t detail) {
    (void)ip, (void)code, (void)detail;
  }
  virtual void OnDriverSslVerify(int32_t code,
                                 const std::string& subject,
                                 const std::string& issuer,
                                 const std::tm& not_after) {
    (void)code, (void)subject, (void)issuer, (void)not_after;
  }
  // The TLS step ended: 0, or the code the attempt failed with.
  virtual void OnDriverHandshakeResult(int32_t result) { (void)result; }
  // The connection is usable.
  virtual void OnDriverConnected() = 0;
  virtual void OnDriverDataReceived(const char* data, int32_t length) = 0;
  virtual void OnDriverDataSent(size_t size) { (void)size; }
  virtual void OnDriverRequestFinish() {}
  // Connecting failed (every attempt), or the connection ended. Once.
  virtual void OnDriverDisconnected(int32_t code, int32_t detail) = 0;

 private:
  class AttemptDelegate;
  enum class State {
    kIdle,
    kResolving,
    kConnecting,
    kHandshaking,
    kConnected,
    kClosed
  };

  void OnResolved(std::vector<std::string> addresses, int32_t error);
  void StartAttempt();
  // Ends the current attempt. A certificate failure drops its address and
  // leaves one more, different address to try; other failures go on through
  // the addresses while attempts and time are left.
  void FailAttempt(int32_t code, int32_t detail);
  // Takes `ip` out of the addresses still to try.
  void ForgetAddress(const std::string& ip);
  void Finish(int32_t code, int32_t detail);
  uint64_t ConnectTimeout() const;
  void ArmTimer();
  void CancelTimer();
  void DropConnection();
  void WithdrawLookup();
  void ReportAttempt(bool success);

  // Events of the current attempt's connection.
  void OnConnected(uint64_t attempt);
  void OnTlsHandshaked(uint64_t attempt);
  void OnSslVerify(uint64_t attempt,
                   int32_t code,
                   const std::string& subject,
                   const std::string& issuer,
                   const std::tm& not_after);
  void OnDataSent(uint64_t attempt, size_t size);
  void OnDataReceived(uint64_t attempt, const char* data, int32_t length);
  void OnDisconnected(uint64_t attempt, int32_t code, int32_t detail);
  void OnRequestFinish(uint64_t attempt);

  std::shared_ptr<NetConnectionProperties> properties_;
  std::shared_ptr<ConnectionBuilder> builder_;
  std::shared_ptr<HostResolver> resolver_;
  // Weak: an idle pooled connection must not keep its looper (and so its
  // thread) alive.
  std::weak_ptr<threading::Looper> looper_;
  State state_ = State::kIdle;
  std::vector<std::string> addresses_;
  std::function<void()> withdraw_lookup_;  // while resolving
  int32_t attempts_made_ = 0;
  // Index in addresses_ of the next attempt's address.
  size_t next_address_ = 0;
  // Attempts that ended with a certificate that did not verify.
  int32_t verify_failures_ = 0;
  // Id of the current attempt; events of earlier attempts are dropped.
  uint64_t attempt_ = 0;
  std::shared_ptr<AttemptDelegate> attempt_delegate_;
  std::shared_ptr<NetConnection> connection_;
  uint64_t timer_task_ = 0;
  bool one_deadline_ = false;
  int64_t deadline_ms_ = 0;  // with one_deadline_
  int64_t start_ms_ = 0;
  int64_t tls_start_ms_ = 0;
  int64_t attempt_start_ms_ = 0;
  Connection::Statistics statistics_;
};

}  // namespace base::net::internal
