#include "kevda/signal/pb/channel_data_sender.h"

#include <utility>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "kevda/signal/signal_packet_statistics.h"
#include "kevda/signal/signal_service.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

uint64_t TickMs() {
  return static_cast<uint64_t>(util::time::GetTickTimestampMsec());
}

uint64_t Since(uint64_t start) {
  const uint64_t now = TickMs();
  return now > start ? now - start : 0;
}

template <typename A, typename B>
bool SameState(const std::weak_ptr<A>& weak, const std::shared_ptr<B>& strong) {
  return !weak.owner_before(strong) && !strong.owner_before(weak);
}

}  // namespace

DisconnectPbPspPacket::DisconnectPbPspPacket(std::string cmd,
                                             std::string msg_id)
    : PbRspPacket(std::move(cmd), "", std::move(msg_id), kPbRspPendingTimeout) {
  message = "waiting to connect until timeout";
}

TimeoutPbPspPacket::TimeoutPbPspPacket(std::string cmd, std::string msg_id)
    : PbRspPacket(std::move(cmd), "", std::move(msg_id), 1) {}

ChannelDataSenderImpl::ChannelDataSenderImpl(
    std::weak_ptr<SignalService> client)
    : weak_client_(std::move(client)) {}

ChannelDataSenderImpl::~ChannelDataSenderImpl() {
  {
    std::lock_guard<std::mutex> lock(promises_mutex_);
    promises_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_promises_.clear();
  }
  weak_client_.reset();
}

uint64_t ChannelDataSenderImpl::ChooseTimeout(uint64_t size,
                                              uint64_t in_flight) {
  if (DataHandler* handler = data_handler_.load())
    return handler->GetTimeout(size, in_flight);
  return kDefaultRequestTimeoutMs;
}

ChannelSender::ReplyFuture ChannelDataSenderImpl::Send(
    std::shared_ptr<PbReqPacket> request,
    uint64_t timeout_ms,
    const base::Location& /*from*/) {
  base::threading::Promise<RspPtr> promise;
  ReplyFuture future = promise.GetFuture();
  auto packet =
      std::make_shared<PbPacket>(request ? request->cmd : std::string(),
                                 request ? request->module : std::string(),
                                 request ? request->body : std::string());
  if (IsConnected() && TrySend(packet, promise.client(), timeout_ms)) {
    KLOG(6) << "[Signal] send cmd:" << packet->cmd;
    return future;
  }
  KLOG(6) << "[Signal] pending cmd:" << packet->cmd;
  if (timeout_ms == 0) {
    size_t in_flight;
    {
      std::lock_guard<std::mutex> lock(promises_mutex_);
      in_flight = promises_.size();
    }
    timeout_ms = ChooseTimeout(packet->body.size(), in_flight);
  }
  promise.SetTimeout(timeout_ms);
  promise.SetTimeoutValue(
      std::make_shared<DisconnectPbPspPacket>(packet->cmd, ""));
  // Recorded before the callback is registered: a time-out that fires in
  // between then finds the entry to erase instead of leaving it behind.
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_promises_[packet] = {TickMs(), promise.client(), timeout_ms};
  }
  std::weak_ptr<ChannelSender> weak = weak_from_this();
  promise.AddCompletionCallback([weak](const ReplyFuture& done,
                                       base::future::FutureState) {
    auto self = std::static_pointer_cast<ChannelDataSenderImpl>(weak.lock());
    if (self)
      self->OnPendingRequestFinished(done.client());
  });
  return future;
}

bool ChannelDataSenderImpl::TrySend(const std::shared_ptr<PbPacket>& packet,
                                    const std::shared_ptr<Client>& promise,
                                    uint64_t timeout_ms) {
  const std::string id = EnsureMsgId(packet);
  if (id.empty()) {
    KLOG(1) << "[Signal] invalid request without id, cmd: " << packet->cmd;
    return false;
  }
  KLOG(6) << "[Signal] send cmd:" << packet->cmd << ", msg_id:" << id;
  size_t in_flight;
  bool inserted;
  {
    std::lock_guard<std::mutex> lock(promises_mutex_);
    in_flight = promises_.size();
    inserted =
        promises_.emplace(id, SentRequestInfo{TickMs(), promise, packet->cmd})
            .second;
  }
  if (!InternalSendData(packet)) {
    if (inserted) {
      std::lock_guard<std::mutex> lock(promises_mutex_);
      promises_.erase(id);
    }
    KLOG(1) << "[Signal] request send failed cmd: " << packet->cmd;
    return false;
  }
  if (timeout_ms == 0)
    timeout_ms = ChooseTimeout(packet->body.size(), in_flight);
  promise->SetTimeout(timeout_ms);
  if (DataHandler* handler = data_handler_.load()) {
    handler->UpdateStatisticsWhenSendPacket(packet, packet->body.size(),
                                            in_flight, timeout_ms);
  }
  promise->SetTimeoutValue(
      std::make_shared<TimeoutPbPspPacket>(packet->cmd, id));
  std::weak_ptr<ChannelSender> weak = weak_from_this();
  promise->AddCompletionCallback([weak](const ReplyFuture& done,
                                        base::future::FutureState state) {
    auto self = std::static_pointer_cast<ChannelDataSenderImpl>(weak.lock());
    if (self)
      self->OnSentRequestFinished(done.client(), state);
  });
  return true;
}

std::string ChannelDataSenderImpl::EnsureMsgId(
    const std::shared_ptr<PbPacket>& packet) {
  auto client = weak_client_.lock();
  if (!client)
    return std::string();
  if (packet->msg_id.empty())
    packet->msg_id = client->MakeRandomId();
  return packet->msg_id;
}

bool ChannelDataSenderImpl::InternalSendData(
    const std::shared_ptr<PbPacket>& packet) {
  auto client = weak_client_.lock();
  if (!client) {
    KLOG(1) << "[Signal] weak_client_ is invalid!";
    return false;
  }
  if (!client->SendData(packet)) {
    KLOG(1) << "[Signal] not connected, send failed!";
    return false;
  }
  return true;
}

bool ChannelDataSenderImpl::IsConnected() {
  auto client = weak_client_.lock();
  return client && client->GetState() == kConnected;
}

void ChannelDataSenderImpl::Continue() {
  KLOG(6) << "[Signal] continue send";
  std::lock_guard<std::mutex> lock(pending_mutex_);
  for (auto it = pending_promises_.begin(); it != pending_promises_.end();) {
    auto promise = it->second.promise.lock();
    if (!promise) {
      // Nobody waits for this reply any more; keeping the entry would hold
      // its packet until the sender goes.
      it = pending_promises_.erase(it);
      continue;
    }
    if (TrySend(it->first, promise, it->second.timeout_ms)) {
      it = pending_promises_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ChannelDataSenderImpl::Cancel(const ReplyFuture& future) {
  const std::shared_ptr<Client>& client = future.client();
  if (!client)
    return false;
  {
    std::lock_guard<std::mutex> lock(promises_mutex_);
    client->Cancel();
    for (auto it = promises_.begin(); it != promises_.end(); ++it) {
      if (SameState(it->second.promise, client)) {
        promises_.erase(it);
        return true;
      }
    }
  }
  std::lock_guard<std::mutex> lock(pending_mutex_);
  client->Cancel();
  for (auto it = pending_promises_.begin(); it != pending_promises_.end();
       ++it) {
    if (SameState(it->second.promise, client)) {
      pending_promises_.erase(it);
      return true;
    }
  }
  return false;
}

bool ChannelDataSenderImpl::HandleIncomingData(RspPtr reply) {
  if (!reply)
    return false;
  std::shared_ptr<Client> promise;
  {
    std::lock_guard<std::mutex> lock(promises_mutex_);
    auto it = promises_.find(reply->msg_id);
    if (it != promises_.end()) {
      promise = it->second.promise.lock();
      if (promise)
        reply->cost_time = std::to_string(Since(it->second.send_time));
      promises_.erase(it);
    }
  }
  if (data_handler_.load()) {
    std::weak_ptr<ChannelSender> weak = weak_from_this();
    if (auto main = base::threading::LooperThread::MainLooper()) {
      // Labelled "pb receive id is:" in traces; the id is in the reply.
      main->PostTask(FROM_HERE, [weak, reply] {
        auto self =
            std::static_pointer_cast<ChannelDataSenderImpl>(weak.lock());
        if (!self)
          return;
        if (DataHandler* handler = self->data_handler_.load())
          handler->UpdateStatisticsWhenReceivedPacket(reply);
      });
    }
  }
  if (!promise)
    return false;
  promise->SetValue(reply);
  return true;
}

void ChannelDataSenderImpl::HandleChannelClose(bool clear_pending) {
  std::map<std::string, SentRequestInfo> taken;
  {
    std::lock_guard<std::mutex> lock(promises_mutex_);
    taken.swap(promises_);
  }
  KLOG(5) << "[Signal] Channel close and left " << taken.size()
          << " pb promises which handled as cancelled!";
  for (auto& [id, info] : taken) {
    if (auto promise = info.promise.lock()) {
      auto reply =
          std::make_shared<PbRspPacket>(info.cmd, "", id, kPbRspChannelClosed);
      reply->cost_time = std::to_string(Since(info.send_time));
      promise->SetValue(reply);
    }
  }
  if (!clear_pending) {
    KLOG(5) << "[Signal] do not clear pending just return";
    return;
  }
  std::map<std::shared_ptr<PbPacket>, PendingRequestInfo> pending;
  {
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending.swap(pending_promises_);
  }
  KLOG(5) << "[Signal] Channel close and left " << pending.size()
          << " pb pending promises which handled as cancelled!";
  for (auto& [packet, info] : pending) {
    if (auto promise = info.promise.lock()) {
      auto reply = std::make_shared<PbRspPacket>(packet->cmd, "", "",
                                                 kPbRspChannelClosed);
      reply->cost_time = std::to_string(Since(info.enqueue_time));
      promise->SetValue(reply);
    }
  }
}

void ChannelDataSenderImpl::SetTimeoutObserver(
    RequestTimeoutObserver* observer) {
  std::lock_guard<std::mutex> lock(promises_mutex_);
  timeout_observer_ = observer;
}

void ChannelDataSenderImpl::SetDataHandler(DataHandler* handler) {
  data_handler_.store(handler);
}

void ChannelDataSenderImpl::OnSentRequestFinished(
    const std::shared_ptr<Client>& client,
    base::future::FutureState state) {
  std::lock_guard<std::mutex> lock(promises_mutex_);
  if (state == base::future::FutureState::kTimeout && timeout_observer_)
    timeout_observer_->OnRequestTimeout();
  for (auto it = promises_.begin(); it != promises_.end(); ++it) {
    if (SameState(it->second.promise, client)) {
      promises_.erase(it);
      return;
    }
  }
}

void ChannelDataSenderImpl::OnPendingRequestFinished(
    const std::shared_ptr<Client>& client) {
  std::lock_guard<std::mutex> lock(pending_mutex_);
  for (auto it = pending_promises_.begin(); it != pending_promises_.end();
       ++it) {
    if (SameState(it->second.promise, client)) {
      pending_promises_.erase(it);
      return;
    }
  }
}

}  // namespace kevda::signal
