// The long connection's service: its life, the servers it connects to and
// what it reports of its state. Connecting and the channel's states are in
// signal_service_connecting.cc, requests and pushes in
// signal_service_requests.cc. On kevda's main looper unless a method says
// otherwise.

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
#include "kevda/signal/signal_service_keys.h"
#include "kevda/signal/state_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

constexpr int kDefaultPort = 443;

// A host of the network settings may end in ":port" (local servers); that
// port replaces the default one.
void SplitHostPort(const std::string& text, std::string* host, int* port) {
  *host = text;
  *port = kDefaultPort;
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 >= text.size() ||
      text.find(':') != colon) {
    return;
  }
  int value = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || value > 65535)
      return;
    value = value * 10 + (text[i] - '0');
  }
  if (value <= 0 || value > 65535)
    return;
  *host = text.substr(0, colon);
  *port = value;
}

bool IsTestEnvironment() {
  const RuntimeStartupConfig& config = Runtime::StartupConfig();
  return !config.is_release_version &&
         (config.server_env == 1 || config.server_env == 2);
}

}  // namespace

SignalService::SubscribeScope::~SubscribeScope() {
  if (SignalService* service = QuerySignalService()) {
    for (Subscriber* subscriber : subscribers_)
      service->Unsubscribe(subscriber);
  }
}

void SignalService::SubscribeScope::Record(Subscriber* subscriber) {
  if (!subscriber || std::find(subscribers_.begin(), subscribers_.end(),
                               subscriber) != subscribers_.end()) {
    return;
  }
  subscribers_.push_back(subscriber);
}

SignalServiceImpl* QuerySignalServiceImpl() {
  return dynamic_cast<SignalServiceImpl*>(QuerySignalService());
}

SignalServiceImpl::SignalServiceImpl()
    : base::StateHolder<SignalState>(kDisconnected),
      io_looper_(base::threading::LooperThread::IOLooper()),
      strategy_(std::make_shared<ConnectionStrategy>()) {
  auth_info_.source = "app";
}

SignalServiceImpl::~SignalServiceImpl() = default;

std::weak_ptr<SignalServiceImpl> SignalServiceImpl::WeakSelf() {
  return std::static_pointer_cast<SignalServiceImpl>(shared_from_this());
}

void SignalServiceImpl::PostToMain(
    std::function<void(SignalServiceImpl*)> task) {
  // Torn down as well as alive: the registry may hold the service past its
  // OnUnInit, and nobody is told anything after that.
  base::threading::PostToMainLooper(
      FROM_HERE, WeakSelf(), [task = std::move(task)](SignalServiceImpl* self) {
        if (!self->torn_down_.load())
          task(self);
      });
}

std::shared_ptr<ChannelClient> SignalServiceImpl::LoadChannel() {
  std::lock_guard<std::mutex> lock(pointers_mutex_);
  return channel_;
}

void SignalServiceImpl::StoreChannel(std::shared_ptr<ChannelClient> channel) {
  std::shared_ptr<ChannelClient> old;
  {
    std::lock_guard<std::mutex> lock(pointers_mutex_);
    old = std::exchange(channel_, std::move(channel));
  }
  // Channels end on the IO looper, the one that runs their connection.
  if (old && io_looper_ && !io_looper_->IsCurrent())
    io_looper_->PostTask(FROM_HERE, [old] {});
}

std::shared_ptr<ChannelSender> SignalServiceImpl::LoadSender() {
  std::lock_guard<std::mutex> lock(pointers_mutex_);
  return sender_;
}

void SignalServiceImpl::StoreSender(std::shared_ptr<ChannelSender> sender) {
  std::lock_guard<std::mutex> lock(pointers_mutex_);
  sender_ = std::move(sender);
}

void SignalServiceImpl::OnInit() {
  KLOG(6) << "[Signal] signal init";
  util::networkinfo::AddNetworkListener(this);
  if (AccountReader* account = QueryAccountReader())
    account->AddAccountListener(this);
  FollowQuicSwitch();
  if (NetworkConfigReader* config = QueryNetworkConfigReader())
    config->AddConfigChangeListener(config_keys::kKeepAliveKey, this);
  // The localization listeners belong to the main looper, and this runs on
  // the thread that starts the runtime; OnUnInit, which takes the listener
  // back, runs there too, so a registration queued behind it is dropped.
  auto listen_to_language = [](SignalServiceImpl* self) {
    if (self->torn_down_.load())
      return;
    if (LocalizationReader* localization = QueryLocalizationReader())
      localization->AddLocalizationChangeListener(self);
  };
  std::weak_ptr<SignalServiceImpl> weak =
      std::static_pointer_cast<SignalServiceImpl>(shared_from_this());
  if (!base::threading::PostToMainLooper(FROM_HERE, weak, listen_to_language))
    listen_to_language(this);
  if (IsTestEnvironment()) {
    if (GatewayConfigReader* gateway = QueryGatewayConfigReader()) {
      gateway->AddGatewayConfigChangeListener(this);
      gateway_listening_ = true;
    }
  }
  statistics_ = SignalPacketStatistics::GetInstance();
  StateManagerImpl::GetInstance();
  std::string host;
  int port = kDefaultPort;
  SplitHostPort(utils::domain::GetLongConnectionDomain(), &host, &port);
  SetTcpServerInfo(host, port, false);
  SplitHostPort(utils::domain::GetLongConnectionQuicDomain(), &host, &port);
  SetQuicServerInfo(host, port, false);
}

void SignalServiceImpl::OnUnInit() {
  torn_down_.store(true);
  if (AccountReader* account = QueryAccountReader())
    account->RemoveAccountListener(this);
  if (NetworkConfigReader* config = QueryNetworkConfigReader())
    config->RemoveConfigChangeListener(config_keys::kKeepAliveKey, this);
  if (LocalizationReader* localization = QueryLocalizationReader())
    localization->RemoveLocalizationChangeListener(this);
  util::networkinfo::RemoveNetworkListener(this);
  // Ended here, not with the process: a manager left over would hear the
  // life cycle and the network for a service that is gone, and a runtime
  // made later would get a manager registered with nobody.
  StateManagerImpl::Destroy();
  // Nobody is told or given anything after this (see torn_down_); the
  // lists name objects whose owners may end at any moment now.
  listeners_.clear();
  subscriptions_.clear();
  if (auto sender = LoadSender()) {
    sender->SetTimeoutObserver(nullptr);
    sender->SetDataHandler(nullptr);
    StoreSender(nullptr);
  }
  if (quic_switch_listening_.exchange(false)) {
    if (auto* core = dynamic_cast<CoreConfigReader*>(core_config_.lock().get()))
      core->RemoveCoreConfigListener(config_keys::kQuicSwitchKey, this);
    core_config_.reset();
  }
  if (gateway_listening_) {
    if (GatewayConfigReader* gateway = QueryGatewayConfigReader())
      gateway->RemoveGatewayConfigChangeListener(this);
    gateway_listening_ = false;
  }
  {
    std::lock_guard<std::mutex> lock(adapters_mutex_);
    for (auto& [receiver, adapter] : receivers_)
      adapter->Detach();
    for (auto& [listener, adapter] : state_listeners_)
      adapter->Detach();
  }
  strategy_->UnInit();
  std::shared_ptr<ChannelClient> channel;
  {
    std::lock_guard<std::mutex> lock(pointers_mutex_);
    channel = std::exchange(channel_, nullptr);
  }
  if (channel) {
    channel->ResetDelegate();
    if (io_looper_)
      io_looper_->PostTask(FROM_HERE, [channel] { channel->Disconnect(); });
  }
  KLOG(6) << "[Signal] signal uninit";
}

void SignalServiceImpl::SetTcpServerInfo(const std::string& domain,
                                         int port,
                                         bool reconnect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (domain == tcp_domain_ && port == tcp_port_) {
    KLOG(6) << "[Signal] tcp server info is equal";
    return;
  }
  tcp_domain_ = domain;
  tcp_port_ = port;
  strategy_->SetServerInfo(domain, port);
  if (reconnect)
    StateManagerImpl::GetInstance()->Reconnect();
}

void SignalServiceImpl::SetQuicServerInfo(const std::string& domain,
                                          int port,
                                          bool reconnect) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (domain == quic_domain_ && port == quic_port_) {
    KLOG(6) << "[Signal] quic server info is equal";
    return;
  }
  quic_domain_ = domain;
  quic_port_ = port;
  strategy_->SetQuicServerInfo(domain, port);
  if (reconnect)
    StateManagerImpl::GetInstance()->Reconnect();
}

std::string SignalServiceImpl::GetServerIp() {
  auto channel = LoadChannel();
  const char* ip = channel ? channel->GetServerIp() : nullptr;
  return ip ? std::string(ip) : std::string("127.0.0.1");
}

std::string SignalServiceImpl::GetCurrentDomain() {
  return strategy_->current_host();
}

int32_t SignalServiceImpl::GetProtocolType() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return strategy_->conn_type();
}

std::string SignalServiceImpl::CurrentHost() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return strategy_->current_host();
}

int32_t SignalServiceImpl::CurrentPort() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return strategy_->current_port();
}

SignalState SignalServiceImpl::GetState() {
  return base::StateHolder<SignalState>::GetState();
}

SignalError SignalServiceImpl::GetLastError() {
  return GetErrorCode();
}

std::string SignalServiceImpl::GetLastErrorMessage() {
  return GetErrorMessage();
}

std::string SignalServiceImpl::MakeRandomId() {
  auto channel = LoadChannel();
  return channel ? channel->GenerateMsgId() : std::string();
}

// ---------------------------------------------------------------------------
// Registration.

namespace {

bool SubscribePushes(const std::vector<std::string>& keys,
                     LongConnectionPushReceiver* receiver) {
  SignalServiceImpl* service = QuerySignalServiceImpl();
  return service && service->SubscribeReceiver(keys, receiver);
}

void UnsubscribePushes(LongConnectionPushReceiver* receiver) {
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->UnsubscribeReceiver(receiver);
}

bool AddStateListenerHook(LongConnectionStateListener* listener) {
  SignalServiceImpl* service = QuerySignalServiceImpl();
  return service && service->AddStateListener(listener);
}

void RemoveStateListenerHook(LongConnectionStateListener* listener) {
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->RemoveStateListener(listener);
}

void RestartLongConnection(int32_t reason) {
  // Listeners hear of it (reason 1 or 2), and the state manager brings the
  // connection back.
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->Disconnect(reason);
}

}  // namespace

void RegisterSignalServices() {
  RegisterService<SignalService, SignalServiceImpl>();
  // A slot a test filled before the first runtime keeps its stand-in.
  RuntimeHooks& hooks = MutableRuntimeHooks();
  if (!hooks.subscribe_long_connection_pushes) {
    hooks.subscribe_long_connection_pushes = &SubscribePushes;
    hooks.unsubscribe_long_connection_pushes = &UnsubscribePushes;
  }
  if (!hooks.add_long_connection_state_listener) {
    hooks.add_long_connection_state_listener = &AddStateListenerHook;
    hooks.remove_long_connection_state_listener = &RemoveStateListenerHook;
  }
  if (!hooks.restart_long_connection)
    hooks.restart_long_connection = &RestartLongConnection;
}

}  // namespace kevda::signal
