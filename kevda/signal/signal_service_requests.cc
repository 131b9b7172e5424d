// The long connection's traffic: requests and their replies, pushes to
// their subscribers, and the runtime's slots for outside receivers and
// state listeners. On kevda's main looper unless a method says otherwise.

#include "kevda/signal/signal_service_impl.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "base/threading/main_looper.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/net/connection_builders.h"
#include "kevda/signal/business_rsp_packet.h"
#include "kevda/signal/channel_data_interceptor.h"
#include "kevda/signal/pb/channel_data_sender.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/pb_channel_impl.h"
#include "kevda/signal/signal_packet_statistics.h"
#include "kevda/signal/signal_service_adapters.h"
#include "kevda/signal/state_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda::signal {

// ---------------------------------------------------------------------------
// Requests, replies and pushes.

SignalService::ReplyFuture SignalServiceImpl::SendRequest(
    std::shared_ptr<PbReqPacket> request,
    uint64_t timeout_ms,
    const base::Location& from) {
  if (auto sender = LoadSender())
    return sender->Send(std::move(request), timeout_ms, from);
  KLOG(1) << "[Signal] sender lock error, not login success";
  auto reply = std::make_shared<PbRspPacket>(
      request ? request->cmd : std::string(), "", "", kPbRspNotLoggedIn);
  reply->cost_time = "0";
  return base::future::MakeReadyFuture<std::shared_ptr<PbRspPacket>>(reply);
}

bool SignalServiceImpl::CancelRequest(const ReplyFuture& future) {
  if (GetState() != kConnected)
    return false;
  auto sender = LoadSender();
  return sender && sender->Cancel(future);
}

bool SignalServiceImpl::SendData(std::shared_ptr<PbPacket> packet) {
  if (!packet || GetState() != kConnected || !io_looper_)
    return false;
  io_looper_->PostTask(FROM_HERE, [weak = WeakSelf(), packet] {
    auto self = weak.lock();
    if (!self)
      return;
    if (auto channel = self->LoadChannel())
      channel->Send(packet->cmd, packet->msg_id, packet->body, packet->module);
  });
  return true;
}

bool SignalServiceImpl::OnIncomingData(int32_t status,
                                       int32_t cmd_type,
                                       const std::string& cmd,
                                       const std::string& msg_id,
                                       const std::string& body) {
  if (GetState() != kConnected) {
    KLOG(3) << "[Signal] SignalService is disconnect, ignore this data";
    return false;
  }
  KLOG(6) << "[Signal] cmd_type:" << cmd_type << ", cmd:" << cmd
          << ", msg_id:" << msg_id << ", status:" << status;
  switch (cmd_type) {
    case 0:
    case 3:
      KLOG(1) << "[Signal] should not come here";
      return false;
    case 1:
      HandleIncommingResponsePacket(
          std::make_shared<PbRspPacket>(cmd, body, msg_id, status));
      return true;
    case 2: {
      auto push = std::make_shared<PbPacket>(cmd, std::string(), body);
      push->msg_id = msg_id;
      HandleIncommingPushPacket(push);
      if (statistics_)
        statistics_->PushReport(msg_id, cmd, body.size());
      return true;
    }
    default:
      return true;
  }
}

void SignalServiceImpl::HandleIncommingResponsePacket(
    std::shared_ptr<PbRspPacket> reply) {
  auto sender = LoadSender();
  if (!sender) {
    KLOG(3) << "[Signal] iq_sender is nullptr";
    return;
  }
  if (!sender->HandleIncomingData(reply)) {
    KLOG(3) << "[Signal] no future of id" << reply->msg_id;
  }
}

void SignalServiceImpl::HandleIncommingPushPacket(
    std::shared_ptr<PbPacket> push) {
  if (push_ids_.Checks(push->msg_id)) {
    KLOG(3) << "[Signal] push id duplicated, id:" << push->msg_id;
    return;
  }
  std::string uid;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uid = auth_info_.uid;
  }
  PostToMain([push, uid](SignalServiceImpl* self) {
    // A push that arrived for the account signed in before is not the
    // present account's to see.
    {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      if (self->auth_info_.uid != uid) {
        KLOG(3) << "[Signal] push of a previous account dropped, cmd:"
                << push->cmd;
        return;
      }
    }
    self->HandlePacketSubscriptionResult(push);
  });
}

void SignalServiceImpl::HandlePacketSubscriptionResult(
    std::shared_ptr<PbPacket> push) {
  auto it = subscriptions_.find(push->cmd);
  if (it == subscriptions_.end()) {
    KLOG(1) << "[Signal] unexpected cmd:" << push->cmd;
    return;
  }
  const std::vector<Subscriber*> subscribers = it->second;
  for (Subscriber* subscriber : subscribers) {
    if (torn_down_.load())
      return;
    // One unsubscribed by an earlier one's handler is not called.
    const auto& now = subscriptions_[push->cmd];
    if (std::find(now.begin(), now.end(), subscriber) == now.end())
      continue;
    if (subscriber->OnSubscriptionResult(push->cmd, push))
      return;
  }
}

bool SignalServiceImpl::Subscribe(SubscribeScope* scope,
                                  const std::vector<std::string>& keys,
                                  Subscriber* subscriber) {
  if (!subscriber)
    return false;
  for (const std::string& key : keys) {
    auto& list = subscriptions_[key];
    if (std::find(list.begin(), list.end(), subscriber) == list.end())
      list.push_back(subscriber);
  }
  if (scope)
    scope->Record(subscriber);
  return true;
}

bool SignalServiceImpl::Unsubscribe(Subscriber* subscriber) {
  bool found = false;
  for (auto& [key, list] : subscriptions_) {
    auto it = std::find(list.begin(), list.end(), subscriber);
    if (it != list.end()) {
      list.erase(it);
      found = true;
    }
  }
  return found;
}

bool SignalServiceImpl::AddListener(Listener* listener) {
  if (!listener || std::find(listeners_.begin(), listeners_.end(), listener) !=
                       listeners_.end()) {
    return false;
  }
  listeners_.push_back(listener);
  return true;
}

bool SignalServiceImpl::RemoveListener(Listener* listener) {
  auto it = std::find(listeners_.begin(), listeners_.end(), listener);
  if (it == listeners_.end())
    return false;
  listeners_.erase(it);
  return true;
}

bool SignalServiceImpl::UpdataMetaData(const std::string& key,
                                       const std::string& value) {
  KLOG(6) << "[Signal] meta data, key:" << key << ", value:" << value;
  if (GetState() != kConnected) {
    KLOG(6) << "[Signal] not connected, just return";
    return false;
  }
  vrpc::tavelin::conn_common::UpdateMetaReq req;
  auto* meta = req.add_meta_infos();
  meta->set_key(key);
  meta->set_value(value);
  std::string body;
  if (!req.SerializeToString(&body)) {
    KLOG(3) << "[Signal] req serialze fail";
    return false;
  }
  auto request = GeneratePbReqPacket("update-meta", body, "conn_access",
                                     req.ShortDebugString());
  auto looper = base::threading::LooperThread::CurrentLooper();
  if (!looper)
    looper = base::threading::LooperThread::MainLooper();
  SendRequest(request, 0, FROM_HERE)
      .Then(future_scope_, looper,
            [](const std::shared_ptr<PbRspPacket>& reply) {
              UpdateMetaPbRspPacket packet;
              packet.Parse(reply);
              if (packet.result != 0) {
                KLOG(3) << "[Signal] pdate meta data failed, code:"
                        << packet.rsp_code << ", msg:" << packet.message;
              }
            });
  return true;
}

int32_t UpdateMetaPbRspPacket::DoParse(const std::string& body) {
  if (body.empty()) {
    KLOG(3) << "[Signal] empty body string, code:" << result
            << ", msg:" << message;
    return kPbRspNotParsed;
  }
  vrpc::tavelin::conn_common::UpdateMetaRsp rsp;
  if (!rsp.ParseFromString(body)) {
    KLOG(2) << "[Signal] Parse buffer failed:" << util::crypto::EncodeHex(body);
    return kPbRspNotParsed;
  }
  PrintContent(rsp);
  rsp_code = rsp.code();
  message = rsp.message();
  return ToPbRspCode(rsp_code);
}

// ---------------------------------------------------------------------------
// The runtime's slots.

bool SignalServiceImpl::SubscribeReceiver(
    const std::vector<std::string>& keys,
    LongConnectionPushReceiver* receiver) {
  if (!receiver || torn_down_.load())
    return false;
  std::shared_ptr<ReceiverAdapter> adapter;
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    auto& slot = receivers_[receiver];
    if (!slot)
      slot = std::make_shared<ReceiverAdapter>(receiver);
    adapter = slot;
  }
  auto subscribe = [adapter, keys](SignalServiceImpl* self) {
    self->Subscribe(nullptr, keys, adapter.get());
  };
  if (base::IsInMainThread()) {
    subscribe(this);
  } else {
    PostToMain(subscribe);
  }
  return true;
}

void SignalServiceImpl::UnsubscribeReceiver(
    LongConnectionPushReceiver* receiver) {
  std::shared_ptr<ReceiverAdapter> adapter;
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    auto it = receivers_.find(receiver);
    if (it == receivers_.end())
      return;
    adapter = std::move(it->second);
    receivers_.erase(it);
  }
  adapter->Detach();
  if (base::IsInMainThread()) {
    Unsubscribe(adapter.get());
  } else {
    // The adapter lives until the list no longer names it. Not PostToMain:
    // a torn-down service still lets go of its subscribers.
    base::threading::PostToMainLooper(FROM_HERE, WeakSelf(),
                                      [adapter](SignalServiceImpl* self) {
                                        self->Unsubscribe(adapter.get());
                                      });
  }
}

bool SignalServiceImpl::AddStateListener(
    LongConnectionStateListener* listener) {
  if (!listener || torn_down_.load())
    return false;
  std::shared_ptr<StateListenerAdapter> adapter;
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    auto& slot = state_listeners_[listener];
    if (slot)
      return true;
    slot = std::make_shared<StateListenerAdapter>(listener);
    adapter = slot;
  }
  auto add = [adapter](SignalServiceImpl* self) {
    self->AddListener(adapter.get());
  };
  if (base::IsInMainThread()) {
    add(this);
  } else {
    PostToMain(add);
  }
  return true;
}

void SignalServiceImpl::RemoveStateListener(
    LongConnectionStateListener* listener) {
  std::shared_ptr<StateListenerAdapter> adapter;
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    auto it = state_listeners_.find(listener);
    if (it == state_listeners_.end())
      return;
    adapter = std::move(it->second);
    state_listeners_.erase(it);
  }
  adapter->Detach();
  if (base::IsInMainThread()) {
    RemoveListener(adapter.get());
  } else {
    // Not PostToMain: a torn-down service still lets go of its listeners.
    base::threading::PostToMainLooper(FROM_HERE, WeakSelf(),
                                      [adapter](SignalServiceImpl* self) {
                                        self->RemoveListener(adapter.get());
                                      });
  }
}

}  // namespace kevda::signal
