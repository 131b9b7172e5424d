// The data sender of the long connection: gives each request a message id
// and a promise, sends it when the service is connected or keeps it pending
// until it is, matches replies to promises by message id, and answers every
// request that cannot be answered with a synthetic reply (time-out, still
// disconnected, channel closed).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/location.h"
#include "base/threading/future.h"
#include "kevda/signal/pb_packet.h"

namespace kevda::signal {

class SignalService;
class DataHandler;

class RequestTimeoutObserver {
 public:
  virtual ~RequestTimeoutObserver() = default;
  virtual void OnRequestTimeout() = 0;
};

inline constexpr uint64_t kDefaultRequestTimeoutMs = 10000;

// A pending request whose time-out passed before it could be sent.
class DisconnectPbPspPacket : public PbRspPacket {
 public:
  DisconnectPbPspPacket(std::string cmd, std::string msg_id);
};

// A sent request whose reply did not come in time.
class TimeoutPbPspPacket : public PbRspPacket {
 public:
  TimeoutPbPspPacket(std::string cmd, std::string msg_id);
};

class ChannelSender : public std::enable_shared_from_this<ChannelSender> {
 public:
  using RspPtr = std::shared_ptr<PbRspPacket>;
  using ReplyFuture = base::threading::Future<RspPtr>;

  virtual ~ChannelSender() = default;
  virtual ReplyFuture Send(std::shared_ptr<PbReqPacket> request,
                           uint64_t timeout_ms,
                           const base::Location& from) = 0;
  virtual void Continue() = 0;
  virtual bool Cancel(const ReplyFuture& future) = 0;
  virtual bool HandleIncomingData(RspPtr reply) = 0;
  virtual void HandleChannelClose(bool clear_pending) = 0;
  virtual void SetTimeoutObserver(RequestTimeoutObserver* observer) = 0;
  virtual void SetDataHandler(DataHandler* handler) = 0;
};

class ChannelDataSenderImpl : public ChannelSender {
 public:
  explicit ChannelDataSenderImpl(std::weak_ptr<SignalService> client);
  ~ChannelDataSenderImpl() override;

  ReplyFuture Send(std::shared_ptr<PbReqPacket> request,
                   uint64_t timeout_ms,
                   const base::Location& from) override;
  void Continue() override;
  bool Cancel(const ReplyFuture& future) override;
  bool HandleIncomingData(RspPtr reply) override;
  void HandleChannelClose(bool clear_pending) override;
  void SetTimeoutObserver(RequestTimeoutObserver* observer) override;
  void SetDataHandler(DataHandler* handler) override;

 private:
  friend class ChannelDataSenderTestPeer;
  using Client = base::future::FutureClient<RspPtr>;

  struct SentRequestInfo {
    uint64_t send_time = 0;
    std::weak_ptr<Client> promise;
    std::string cmd;
  };
  struct PendingRequestInfo {
    uint64_t enqueue_time = 0;
    std::weak_ptr<Client> promise;
    uint64_t timeout_ms = 0;
  };

  bool TrySend(const std::shared_ptr<PbPacket>& packet,
               const std::shared_ptr<Client>& promise,
               uint64_t timeout_ms);
  bool InternalSendData(const std::shared_ptr<PbPacket>& packet);
  bool IsConnected();
  std::string EnsureMsgId(const std::shared_ptr<PbPacket>& packet);
  uint64_t ChooseTimeout(uint64_t size, uint64_t in_flight);
  void OnSentRequestFinished(const std::shared_ptr<Client>& client,
                             base::future::FutureState state);
  void OnPendingRequestFinished(const std::shared_ptr<Client>& client);

  std::mutex promises_mutex_;
  std::mutex pending_mutex_;
  std::map<std::string, SentRequestInfo> promises_;
  std::map<std::shared_ptr<PbPacket>, PendingRequestInfo> pending_promises_;
  std::weak_ptr<SignalService> weak_client_;
  RequestTimeoutObserver* timeout_observer_ = nullptr;
  std::atomic<DataHandler*> data_handler_{nullptr};
};

}  // namespace kevda::signal
