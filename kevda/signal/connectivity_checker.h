// Whether a long-connection server answers on a host, port and transport: a
// probe connection sends one "echo" frame (no body) and the server's first
// bytes must begin with the frame magic. The checker decides nothing about
// QUIC or TCP; its caller does.
//
// Check, CancelAll and IsValidConnection run on the main looper, and every
// probe ends in exactly one OnCheckComplete there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/net/connection.h"
#include "base/threading/looper.h"

namespace kevda::signal {

class ConnectivityChecker
    : public base::net::ConnectionDelegate,
      public std::enable_shared_from_this<ConnectivityChecker> {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // `id` is what Check returned for the probe; `code` 0 means reachable.
    virtual void OnCheckComplete(uint64_t id,
                                 const std::string& ip,
                                 int32_t port,
                                 bool reachable,
                                 int64_t cost_ms,
                                 int32_t code) = 0;
  };

  // Result codes beside the transport's own.
  static constexpr int32_t kNotEchoed = -298;
  static constexpr int32_t kNoAnswer = -451;
  // A probe whose connection was closed (CancelAll) before any answer: the
  // transport calls that a clean close (0), which must not read as reachable.
  static constexpr int32_t kClosedUnanswered = base::net::kConnectionBroken;
  static constexpr uint64_t kSendTimeoutMs = 8000;
  // Check's answer off the main looper.
  static constexpr uint64_t kOffMainLooper = ~uint64_t{0};

  ConnectivityChecker();
  ~ConnectivityChecker() override;

  // 0 when nothing started (no delegate, or no connected network). With a
  // `guard`, the report is given only while the guard's object lives, and
  // the guard keeps it alive during the call: a delegate that may end on
  // another thread passes its own weak pointer.
  uint64_t Check(const std::string& host,
                 int32_t port,
                 int32_t connection_type,
                 Delegate* delegate,
                 std::weak_ptr<void> guard = {});
  void CancelAll();
  bool IsValidConnection(const std::shared_ptr<base::net::Connection>& c);
  static bool IsNetworkConnected();

  // The probe frame: prefix (magic, head length, body length 0) and head.
  static std::string PacketData(const std::string& msg_id);
  friend class ConnectivityCheckerTestPeer;

  // base::net::ConnectionDelegate, on the IO looper.
  void OnConnected(const std::shared_ptr<base::net::Connection>& c) override;
  void OnDataSent(const std::shared_ptr<base::net::Connection>& c,
                  size_t size) override;
  void OnHandshakeResult(const std::shared_ptr<base::net::Connection>& c,
                         int32_t result) override;
  void OnDataReceived(const std::shared_ptr<base::net::Connection>& c,
                      const char* data,
                      size_t length) override;
  void OnDisconnected(const std::shared_ptr<base::net::Connection>& c,
                      base::net::ConnectionErrCode code,
                      int32_t detail) override;

 private:
  struct Probe {
    uint64_t id = 0;
    Delegate* delegate = nullptr;
    std::weak_ptr<void> guard;
    bool guarded = false;
    std::string host;
    int32_t port = 0;
    // The main looper's send-timer task of this probe; 0 when none.
    uint64_t send_timer_id = 0;
  };

  void PostSendTimer(const std::shared_ptr<base::net::Connection>& c);
  void SendData(const std::shared_ptr<base::net::Connection>& c);
  void HandleSendTimeout(const std::shared_ptr<base::net::Connection>& c);
  // Posts the report of a probe's end (answered: the code came from the
  // answer, not from the transport).
  void PostReport(const std::shared_ptr<base::net::Connection>& c,
                  int32_t code,
                  bool answered);
  void Report(const std::shared_ptr<base::net::Connection>& c,
              int32_t code,
              bool answered);
  void CancelSendTimer(Probe& probe);

  // Main looper only. Each probe's connection stays alive until its report.
  std::map<std::shared_ptr<base::net::Connection>, Probe> checks_;
  // Ids come from a counter: a connection's address may be reused by a
  // later probe, an id never is (0 and kOffMainLooper are skipped).
  uint64_t last_id_ = 0;
};

}  // namespace kevda::signal
