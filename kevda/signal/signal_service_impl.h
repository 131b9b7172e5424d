// The long-connection service: decides when the signed-in user's long
// connection may exist, makes one channel at a time on the IO looper, keeps
// the service state and tells listeners of it on the main looper, sends
// requests through the data sender and routes what arrives: replies to the
// sender, pushes (filtered for repeats) to their subscribers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error_holder.h"
#include "base/state_holder.h"
#include "base/threading/future.h"
#include "kevda/framework/interfaces/account.h"
#include "kevda/framework/interfaces/core_config.h"
#include "kevda/framework/interfaces/gateway.h"
#include "kevda/framework/interfaces/localization.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/signal/channel_client.h"
#include "kevda/signal/channel_push_id_list.h"
#include "kevda/signal/connection_strategy.h"
#include "kevda/signal/signal_service.h"
#include "util/networkinfo/network_info.h"

namespace base::threading {
class Looper;
}  // namespace base::threading

namespace kevda::signal {

class ChannelSender;
class PacketStatistics;

class SignalServiceImpl : public SignalService,
                          public GatewayConfigChangeListener,
                          public CoreConfigListener,
                          public OnConfigChangeListener,
                          public base::ErrorHolder<SignalError>,
                          public base::StateHolder<SignalState>,
                          public util::networkinfo::INetworkListener,
                          public ChannelClient::Delegate,
                          public LocalizationChangeListener,
                          public AccountListener {
 public:
  SignalServiceImpl();
  ~SignalServiceImpl() override;

  // Service
  void OnInit() override;
  void OnUnInit() override;

  // SignalService
  void SetTcpServerInfo(const std::string& domain,
                        int port,
                        bool reconnect) override;
  void SetQuicServerInfo(const std::string& domain,
                         int port,
                         bool reconnect) override;
  std::string GetServerIp() override;
  std::string GetCurrentDomain() override;
  ReplyFuture SendRequest(std::shared_ptr<PbReqPacket> request,
                          uint64_t timeout_ms,
                          const base::Location& from) override;
  bool CancelRequest(const ReplyFuture& future) override;
  bool Subscribe(SubscribeScope* scope,
                 const std::vector<std::string>& keys,
                 Subscriber* subscriber) override;
  bool Unsubscribe(Subscriber* subscriber) override;
  bool AddListener(Listener* listener) override;
  bool RemoveListener(Listener* listener) override;
  SignalState GetState() override;
  SignalError GetLastError() override;
  std::string GetLastErrorMessage() override;
  std::string MakeRandomId() override;
  bool SendData(std::shared_ptr<PbPacket> packet) override;
  void Reconnect() override;
  void Disconnect(ReasonCode reason) override;

  // The connection kind the connection strategy chose last: 6 QUIC, 3 TCP.
  int32_t GetProtocolType();

  // ChannelClient::Delegate, on the IO looper.
  void OnStateChange(ChannelState state) override;
  bool OnIncomingData(int32_t status,
                      int32_t cmd_type,
                      const std::string& cmd,
                      const std::string& msg_id,
                      const std::string& body) override;
  int32_t HandleSSLVerify(int32_t error,
                          const std::string& subject,
                          const std::string& issuer,
                          const std::tm& not_after) override;

  // Sources of changes.
  void OnConnectivityChanged(util::networkinfo::INetworkInfo* info) override;
  void OnConfigChanged(const std::string& key) override;
  void OnCoreConfigChanged(const std::string& key) override;
  void OnGatewayConfigChanged(const std::string& router_env) override;
  void OnLanguageChanged(const std::string& language_tag) override;
  void OnLoginSucceeded(const AccountInfo& info) override;
  void OnLogout() override;

  static SignalError TranslateChannelError(ChannelErrCode error);

  // The runtime slots' side: one subscriber per outside push receiver and
  // one listener per outside state listener, kept here.
  bool SubscribeReceiver(const std::vector<std::string>& keys,
                         LongConnectionPushReceiver* receiver);
  void UnsubscribeReceiver(LongConnectionPushReceiver* receiver);
  bool AddStateListener(LongConnectionStateListener* listener);
  void RemoveStateListener(LongConnectionStateListener* listener);

 private:
  friend class SignalServiceTestPeer;
  class ReceiverAdapter;
  class StateListenerAdapter;

  bool CanConnect();
  bool Connect();
  void CreateChannelClient(uint64_t channel_id);
  void CreateDataSender();
  void ClearDataSender();
  void HandleStateChanged(SignalState last_state,
                          SignalState state,
                          SignalError error,
                          const std::string& message,
                          bool notify);
  void NotifyStateChanged(SignalState state, SignalState last_state);
  bool UpdataMetaData(const std::string& key, const std::string& value);
  void HandleIncommingResponsePacket(std::shared_ptr<PbRspPacket> reply);
  void HandleIncommingPushPacket(std::shared_ptr<PbPacket> push);
  void HandlePacketSubscriptionResult(std::shared_ptr<PbPacket> push);

  std::string CurrentHost();
  int32_t CurrentPort();
  void ReportStrategyResult(SignalState state,
                            SignalState last_state,
                            SignalError error);
  void ReportReconnectResult(SignalState state);
  void ReportInvalidState(SignalState current,
                          SignalState coming,
                          SignalError error);

  std::shared_ptr<ChannelClient> LoadChannel();
  void StoreChannel(std::shared_ptr<ChannelClient> channel);
  std::shared_ptr<ChannelSender> LoadSender();
  void StoreSender(std::shared_ptr<ChannelSender> sender);
  std::weak_ptr<SignalServiceImpl> WeakSelf();
  // Follows "signal_enable_quic" once the core configuration is running; on
  // the main looper, the core configuration's own.
  void FollowQuicSwitch();
  // Posts to the main looper a task that runs only while the service is
  // alive and not torn down.
  void PostToMain(std::function<void(SignalServiceImpl*)> task);

  std::shared_ptr<base::threading::Looper> io_looper_;
  // Owned from construction to destruction; its own lock guards it.
  const std::shared_ptr<ConnectionStrategy> strategy_;
  std::recursive_mutex mutex_;
  bool keep_alive_enable_ = true;
  std::string tcp_domain_;
  int tcp_port_ = 0;
  std::string quic_domain_;
  int quic_port_ = 0;
  AuthInfo auth_info_;
  DeviceInfo device_info_;
  const int32_t connection_retry_limit_ = 2;
  std::atomic<uint64_t> channel_id_{0};

  std::mutex pointers_mutex_;
  std::shared_ptr<ChannelClient> channel_;
  std::shared_ptr<ChannelSender> sender_;

  ChannelPushIdList push_ids_;
  std::vector<Listener*> listeners_;
  std::map<std::string, std::vector<Subscriber*>> subscriptions_;
  base::future::ThreadSafeableFutureScope<std::shared_ptr<PbRspPacket>>
      future_scope_;
  PacketStatistics* statistics_ = nullptr;
  std::atomic<bool> reconnect_flag_{false};
  std::atomic<int64_t> reconnect_start_ms_{0};
  std::atomic<bool> torn_down_{false};
  bool gateway_listening_ = false;
  // Set on the main looper once it listens to the core configuration (read
  // elsewhere only to skip a post); the service it listens to.
  std::atomic<bool> quic_switch_listening_{false};
  std::weak_ptr<Service> core_config_;

  std::mutex adapters_mutex_;
  std::map<LongConnectionPushReceiver*, std::shared_ptr<ReceiverAdapter>>
      receivers_;
  std::map<LongConnectionStateListener*, std::shared_ptr<StateListenerAdapter>>
      state_listeners_;
};

}  // namespace kevda::signal
