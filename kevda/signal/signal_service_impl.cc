#include "kevda/signal/signal_service_impl.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/net/dns/dns_resolver.h"
#include "base/net/resolver.h"
#include "base/threading/looper.h"
#include "base/threading/main_looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"
#include "kevda/net/connection_builders.h"
#include "kevda/services/network/network_config_service.h"
#include "kevda/signal/business_rsp_packet.h"
#include "kevda/signal/channel_data_interceptor.h"
#include "kevda/signal/pb/channel_data_sender.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"
#include "kevda/signal/pb_channel_impl.h"
#include "kevda/signal/signal_packet_statistics.h"
#include "kevda/signal/state_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/kevda_utils.h"
#include "kevda/util/report_util.h"
#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"
#include "util/time/time_util.h"

namespace kevda::signal {

namespace {

constexpr char kKeepAliveKey[] = "keep_alive_enable";
constexpr char kQuicSwitchKey[] = "signal_enable_quic";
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

DeviceInfo BuildDeviceInfo() {
  const RuntimeStartupConfig& config = Runtime::StartupConfig();
  const LorvidInfo lorvid = utils::GetLorvidInfo();
  DeviceInfo device;
  device.app_version = config.app_version;
  device.app_operation_system = utils::GetOperationSystem();
  device.app_bundle_id = config.app_bundle_id;
  device.lorvid = lorvid.lorvid;
  device.lorvid36 = lorvid.lorvid36;
  device.language = utils::GetCurrentLanguageTag();
  device.device_id = util::deviceinfo::GetUniqueDeviceId();
  device.device_name = util::deviceinfo::GetDeviceName();
  device.instance_id = "1";
  device.uskey = utils::GetUskey();
  device.bus_params_md5 = util::crypto::Md5(utils::BuildBusParams(lorvid));
  device.package_type = config.is_release_version ? "release" : "dev";
  device.app_publish_channel = config.channel;
  device.sign_version = "1";
  device.package_signature = util::deviceinfo::GetSignature();
  device.brand = util::deviceinfo::GetManufacture();
  device.x_device_id = lorvid.lorvid36;
  return device;
}

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// What an outside push receiver is to the service: a subscriber that stops
// calling the receiver the moment the receiver unsubscribes.
class SignalServiceImpl::ReceiverAdapter : public SignalService::Subscriber {
 public:
  explicit ReceiverAdapter(LongConnectionPushReceiver* receiver)
      : receiver_(receiver) {}
  bool OnSubscriptionResult(const std::string& key,
                            std::shared_ptr<PbPacket> packet) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return receiver_ && packet &&
           receiver_->OnLongConnectionPush(key, packet->body);
  }
  // Waits for a call in progress on another thread.
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    receiver_ = nullptr;
  }
  std::vector<std::string> keys;

 private:
  std::recursive_mutex mutex_;
  LongConnectionPushReceiver* receiver_;
};

class SignalServiceImpl::StateListenerAdapter : public SignalService::Listener {
 public:
  explicit StateListenerAdapter(LongConnectionStateListener* listener)
      : listener_(listener) {}
  void OnSignalStateChanged(SignalState state,
                            SignalState last_state,
                            SignalError error) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_)
      listener_->OnLongConnectionStateChanged(state, last_state, error);
  }
  void Detach() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = nullptr;
  }

 private:
  std::recursive_mutex mutex_;
  LongConnectionStateListener* listener_;
};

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
  if (AccountService* account = QueryAccountService())
    account->AddAccountListener(this);
  FollowQuicSwitch();
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->AddConfigChangeListener(kKeepAliveKey, this);
  // The localization listeners belong to the main looper, and this runs on
  // the thread that starts the runtime; OnUnInit, which takes the listener
  // back, runs there too, so a registration queued behind it is dropped.
  auto listen_to_language = [](SignalServiceImpl* self) {
    if (self->torn_down_.load())
      return;
    if (LocalizationService* localization = QueryLocalizationService())
      localization->AddLocalizationChangeListener(self);
  };
  std::weak_ptr<SignalServiceImpl> weak =
      std::static_pointer_cast<SignalServiceImpl>(shared_from_this());
  if (!base::threading::PostToMainLooper(FROM_HERE, weak, listen_to_language))
    listen_to_language(this);
  if (IsTestEnvironment()) {
    if (GatewayConfigService* gateway = QueryGatewayConfigService()) {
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
  if (AccountService* account = QueryAccountService())
    account->RemoveAccountListener(this);
  if (NetworkConfigService* config = QueryNetworkConfigService())
    config->RemoveConfigChangeListener(kKeepAliveKey, this);
  if (LocalizationService* localization = QueryLocalizationService())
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
    if (auto* core =
            dynamic_cast<CoreConfigService*>(core_config_.lock().get()))
      core->RemoveCoreConfigListener(kQuicSwitchKey, this);
    core_config_.reset();
  }
  if (gateway_listening_) {
    if (GatewayConfigService* gateway = QueryGatewayConfigService())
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

std::string SignalServiceImpl::HostForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tcp_domain_;
}

int32_t SignalServiceImpl::PortForTest() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tcp_port_;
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
// Accounts, configuration and connecting.

void SignalServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  // Gathered before the lock: each may make a service, and a service being
  // made elsewhere may be waiting for this lock in its OnInit while the
  // registry holds the making of any other.
  std::string env_name = utils::gateway_config::GetRouterEnv();
  DeviceInfo device = BuildDeviceInfo();
  NetworkConfigService* config = QueryNetworkConfigService();
  const bool keep_alive = config ? config->GetBool(kKeepAliveKey, true) : true;
  if (!quic_switch_listening_.load())
    FollowQuicSwitch();

  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const bool other_user =
      (!auth_info_.uid.empty() && auth_info_.uid != info.user_id()) ||
      (!auth_info_.token.empty() && auth_info_.token != info.token());
  if (other_user) {
    KLOG(1) << "login without logout before";
    // The old account's channel would otherwise stay up (Connect refuses a
    // second connection) and carry its pushes to the new user. Its requests
    // end with the channel; the new records connect below.
    if (GetState() != kDisconnected) {
      ClearDataSender();
      Disconnect(kReasonQuiet);
    }
  }
  auth_info_.uid = info.user_id();
  auth_info_.token = info.token();
  auth_info_.source = "web";
  auth_info_.env_name = std::move(env_name);
  auth_info_.force_token.clear();
  device_info_ = std::move(device);
  keep_alive_enable_ = keep_alive;
  KLOG(6) << "[Signal] when login succeeded, keep_alive_enable value is:"
          << (keep_alive_enable_ ? "1" : "0");
  if (Connect()) {
    ClearDataSender();
    CreateDataSender();
  }
}

void SignalServiceImpl::OnLogout() {
  KLOG(6) << "[Signal] logout";
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auth_info_ = AuthInfo();
    auth_info_.source = "app";
  }
  ClearDataSender();
  Disconnect(kReasonQuiet);
}

bool SignalServiceImpl::CanConnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!keep_alive_enable_) {
    KLOG(6) << "[Signal] signal service is disabled";
    return false;
  }
  if (auth_info_.uid.empty() || auth_info_.token.empty()) {
    KLOG(6) << "[Signal] invalid param";
    utils::ReportQualityEvent(
        "kevda_invalid_channel_param",
        {{"MV501", auth_info_.uid.empty() ? "1" : "0"},
         {"MV502", auth_info_.token.empty() ? "1" : "0"}});
    return false;
  }
  return true;
}

bool SignalServiceImpl::Connect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!CanConnect())
    return false;
  if (!CompareAndSetState(kDisconnected, kConnecting)) {
    KLOG(3) << "[Signal] error invoke connect state = " << GetState();
    return false;
  }
  KLOG(6) << "[Signal] invoke connect";
  // The core configuration may have started after this service did.
  if (!quic_switch_listening_.load())
    FollowQuicSwitch();
  strategy_->UpdateStrategy();
  const uint64_t channel_id = ++channel_id_;
  if (!io_looper_)
    return true;
  io_looper_->PostTask(FROM_HERE, [weak = WeakSelf(), channel_id] {
    auto self = weak.lock();
    if (!self || self->torn_down_.load())
      return;
    KLOG(6) << "[Signal] post Connect state = " << self->GetState();
    if (self->GetState() != kConnecting)
      return;
    self->CreateChannelClient(channel_id);
    if (auto channel = self->LoadChannel()) {
      std::lock_guard<std::recursive_mutex> lock(self->mutex_);
      channel->Connect(self->auth_info_, self->device_info_);
    }
    self->HandleStateChanged(kDisconnected, kConnecting, 0, std::string(),
                             true);
  });
  return true;
}

void SignalServiceImpl::CreateChannelClient(uint64_t channel_id) {
  if (auto old = LoadChannel()) {
    old->ResetDelegate();
    StoreChannel(nullptr);
  }
  if (channel_id != channel_id_.load())
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::unique_ptr<ChannelDataInterceptor> interceptor;
  if (auto make = GetRuntimeHooks().create_channel_mocker) {
    interceptor = make(auth_info_.uid, std::string());
  } else {
    static std::once_flag logged;
    std::call_once(logged, [] {
      KLOG(6) << "[Signal] no channel mocker registered, traffic is real";
    });
  }
  auto builder = kevda::net::ConnectionBuilder::Create(connection_retry_limit_);
  const int32_t kind = GetProtocolType();
  const int32_t port = CurrentPort();
  const std::string host = CurrentHost();
  std::shared_ptr<ChannelClient> channel = CreatePbChannel(
      host, port, channel_id, this, base::net::GetDefaultHostResolver(), kind,
      std::move(builder), std::move(interceptor));
  StoreChannel(channel);
  KLOG(6) << "[Signal] create connection ,channel id:" << channel_id
          << ", protocol type:" << kind << ", domain = " << host
          << ", port = " << port;
}

void SignalServiceImpl::CreateDataSender() {
  KLOG(6) << "[Signal] create new sender";
  auto sender = std::make_shared<ChannelDataSenderImpl>(
      std::static_pointer_cast<SignalService>(shared_from_this()));
  sender->SetTimeoutObserver(nullptr);
  sender->SetDataHandler(statistics_);
  StoreSender(std::move(sender));
}

void SignalServiceImpl::ClearDataSender() {
  std::shared_ptr<ChannelSender> sender;
  {
    std::lock_guard<std::mutex> lock(pointers_mutex_);
    sender = std::exchange(sender_, nullptr);
  }
  if (!sender)
    return;
  sender->HandleChannelClose(true);
  KLOG(6) << "[Signal] reset last sender";
}

void SignalServiceImpl::Disconnect(ReasonCode reason) {
  const SignalState before = SetState(kDisconnected);
  KLOG(6) << "[Signal] invoke Disconnect state = " << before
          << ", code:" << reason;
  if (before == kDisconnected || !io_looper_)
    return;
  // Given up at once, here: until the task below runs, the IO looper may
  // still complete the attempt, whose authentication would then go out with
  // the account just signed out.
  if (auto channel = LoadChannel())
    channel->StopSending();
  io_looper_->PostTask(FROM_HERE, [weak = WeakSelf(), reason, before] {
    auto self = weak.lock();
    if (!self)
      return;
    KLOG(6) << "[Signal] post Disconnect state = " << before;
    if (auto channel = self->LoadChannel()) {
      channel->ResetDelegate();
      channel->Disconnect();
      self->StoreChannel(nullptr);
    }
    if (self->torn_down_.load() || self->GetState() != kDisconnected)
      return;
    if (reason == kReasonQuiet) {
      self->HandleStateChanged(before, kDisconnected, 0, std::string(), false);
    } else if (reason == kReasonNotify || reason == kReasonFailOver) {
      self->HandleStateChanged(before, kDisconnected,
                               kSignalErrorToldDisconnect, std::string(), true);
    }
  });
}

void SignalServiceImpl::Reconnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (auth_info_.token.empty()) {
    KLOG(6) << "[Signal] not authorized before, skip reconnect";
  } else if (GetState() != kDisconnected) {
    KLOG(6) << "[Signal] skip re-connect, 'cause allready connected";
  } else if (Connect()) {
    KLOG(6) << "[Signal] really connect";
    reconnect_start_ms_.store(SteadyMs());
    reconnect_flag_.store(true);
  }
}

void SignalServiceImpl::OnStateChange(ChannelState channel_state) {
  KLOG(6) << "[Signal] in comming state" << channel_state;
  auto channel = LoadChannel();
  if (!channel || torn_down_.load())
    return;
  const SignalState mapped = channel_state == kChannelConnecting ? kConnecting
                             : channel_state == kChannelConnected
                                 ? kConnected
                                 : kDisconnected;
  const SignalError error = TranslateChannelError(channel->GetLastError());
  if (channel->GetChannelId() != channel_id_.load()) {
    KLOG(3) << "[Signal] last channel state change, just ignore";
    ReportInvalidState(GetState(), mapped, error);
    return;
  }
  if (mapped == kConnected && GetState() == kDisconnected) {
    KLOG(3) << "[Signal] state change error";
    ReportInvalidState(kDisconnected, kConnected, error);
    return;
  }
  const SignalState old = SetState(mapped);
  if (channel_state != kChannelConnecting) {
    if (channel_state == kChannelConnected && error != 0) {
      KLOG(1) << "[Signal] err code:" << error << " not match state connected";
    }
    const bool break_up = old == kConnected;
    const bool connecting = reconnect_flag_.load();
    base::threading::PostToMainLooper(
        FROM_HERE, std::weak_ptr<ConnectionStrategy>(strategy_),
        [error, break_up, connecting](ConnectionStrategy* strategy) {
          strategy->SetLastError(error, break_up, connecting);
        });
    utils::SetDefaultParam("MV996", GetServerIp());
  }
  if (error == 400 || error == 413) {
    if (const PbChannelStatistics* statistics = channel->GetStatistics()) {
      base::net::DnsResolver::GetGlobal()->MarkAddress(
          statistics->connection.host, statistics->connection.ip, false);
    }
  }
  HandleStateChanged(old, mapped, error, channel->GetLastErrorMessage(), true);
  if (channel_state == kChannelConnecting)
    return;
  if (channel_state == kChannelConnected) {
    if (const PbChannelStatistics* statistics = channel->GetStatistics()) {
      const auto& c = statistics->connection;
      KLOG(6) << "[Signal] dns cost time[" << c.dns_cost_ms
              << "] ms, connect cost time[" << c.connect_cost_ms
              << "] ms, xmpp auth time[" << statistics->auth_cost_ms << "] ms";
      utils::ReportQualityEvent(
          "kevda_authorize_cost_time",
          {{"MV501", std::to_string(c.dns_cost_ms)},
           {"MV502", std::to_string(c.connect_cost_ms > c.dns_cost_ms
                                        ? c.connect_cost_ms - c.dns_cost_ms
                                        : 0)},
           {"MV503", std::to_string(statistics->auth_cost_ms)},
           {"MV504",
            std::to_string(c.connect_cost_ms + statistics->auth_cost_ms)},
           {"MV505", std::to_string(GetProtocolType())},
           {"MV506", std::to_string(c.retries)},
           {"MV507", CurrentHost()}});
    }
  }
  ReportReconnectResult(mapped);
  if (channel_state == kChannelDisconnected) {
    channel->ResetDelegate();
    // Released on this (the IO) looper once this call is over.
    {
      std::lock_guard<std::mutex> lock(pointers_mutex_);
      if (channel_ == channel)
        channel_.reset();
    }
    io_looper_->PostTask(FROM_HERE, [channel] {});
  }
}

void SignalServiceImpl::HandleStateChanged(SignalState last_state,
                                           SignalState state,
                                           SignalError error,
                                           const std::string& message,
                                           bool notify) {
  KLOG(6) << "[Signal] state: " << state << ",last state:" << last_state
          << ", err:" << error << ", msg:" << message;
  if (state == kDisconnected)
    SetError(error, message);
  if (state == kConnected) {
    PostToMain([](SignalServiceImpl* self) {
      KLOG(6) << "[Signal] continue send";
      if (auto sender = self->LoadSender()) {
        sender->Continue();
      } else {
        self->CreateDataSender();
      }
      if (auto channel = self->LoadChannel()) {
        const auto* result = channel->GetAuthResult();
        int64_t stamp = 0;
        if (result) {
          auto it = result->find("time_stamp");
          if (it != result->end())
            stamp = std::strtoll(it->second.c_str(), nullptr, 10);
        }
        // A reply without the server's time (0, the field's default) says
        // nothing about the clock; taken as a time it would put every user
        // of the server clock in 1970.
        if (stamp > 0)
          util::time::SetServerTimestamp(stamp);
      }
    });
  } else if (state == kDisconnected || state == kConnecting) {
    if (auto sender = LoadSender()) {
      sender->HandleChannelClose(false);
      KLOG(6) << "[Signal] clear last sender";
      if (auto channel = LoadChannel())
        channel->ResetSeqNo();
    }
  }
  ReportStrategyResult(state, last_state, error);
  if (notify)
    NotifyStateChanged(state, last_state);
}

void SignalServiceImpl::NotifyStateChanged(SignalState state,
                                           SignalState last_state) {
  KLOG(6) << "[Signal] notify state change, state: " << state
          << ",last state:" << last_state;
  PostToMain([state, last_state](SignalServiceImpl* self) {
    KLOG(6) << "[Signal] state post to main: " << state
            << " weak_self:" << static_cast<const void*>(self);
    const SignalError error = self->GetLastError();
    // A listener may remove itself (or another) while being told.
    const std::vector<Listener*> listeners = self->listeners_;
    for (Listener* listener : listeners) {
      if (self->torn_down_.load())
        return;
      if (std::find(self->listeners_.begin(), self->listeners_.end(),
                    listener) != self->listeners_.end()) {
        listener->OnSignalStateChanged(state, last_state, error);
      }
    }
  });
}

SignalError SignalServiceImpl::TranslateChannelError(ChannelErrCode error) {
  SignalError result;
  switch (error) {
    case 0:
      result = 0;
      break;
    case 150:
      result = 417;
      break;
    case 151:
      result = 400;
      break;
    case 203:
      result = 409;
      break;
    case 204:
      result = 412;
      break;
    case 205:
      result = 411;
      break;
    case 206:
      result = 413;
      break;
    case 207:
      result = 400;
      break;
    case 211:
      result = 418;
      break;
    case 249:
      result = 419;
      break;
    case 40011:
    case 40100:
    case 40300:
    case 50400:
    case 50503:
    case 90001:
    case 90003:
    case 20001:
    case 20002:
      result = error;
      break;
    default:
      if ((error >= 41101 && error <= 41110) ||
          (error >= 51001 && error <= 51004)) {
        result = error;
      } else if (error < 100) {
        result = 404;
      } else if (error < 200) {
        result = 417;
      } else if (error < 250) {
        result = 401;
      } else if (error >= 400 && error < 600) {
        result = error + 100;
      } else {
        result = 404;
      }
  }
  KLOG(6) << "[Signal] translate channel error:" << error
          << " -> signal error:" << result;
  return result;
}

void SignalServiceImpl::OnConfigChanged(const std::string& key) {
  if (key != kKeepAliveKey)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  NetworkConfigService* config = QueryNetworkConfigService();
  keep_alive_enable_ = config ? config->GetBool(kKeepAliveKey, true) : true;
  KLOG(6) << "[Signal] keep alive config : "
          << (keep_alive_enable_ ? "1" : "0");
  if (keep_alive_enable_) {
    KLOG(6) << "[Signal] keep alive need to reconnect";
    StateManagerImpl::GetInstance()->Reconnect();
  } else {
    KLOG(6) << "[Signal] keep alive need to disconnect";
    Disconnect(kReasonQuiet);
  }
}

void SignalServiceImpl::FollowQuicSwitch() {
  auto main = base::threading::LooperThread::MainLooper();
  if (main && !main->IsCurrent()) {
    main->PostTask(FROM_HERE, [weak = WeakSelf()] {
      if (auto self = weak.lock(); self && !self->torn_down_.load())
        self->FollowQuicSwitch();
    });
    return;
  }
  if (quic_switch_listening_.load() || torn_down_.load())
    return;
  // Looked up without making it: the application starts the core
  // configuration itself, and making it here would send its request from
  // every runtime that only wants a long connection.
  std::shared_ptr<Service> live = QueryLiveService(
      kCoreServiceCategory, ServiceKeyOf<CoreConfigService>::kId);
  auto* core = dynamic_cast<CoreConfigService*>(live.get());
  if (!core)
    return;
  core->AddCoreConfigListener(kQuicSwitchKey, this);
  core_config_ = live;
  quic_switch_listening_.store(true);
  // A switch that came in before this service listened counts as a change.
  // Without one the stored choice of the last run stands: the answer comes
  // later, and is heard.
  const bool value = core->GetBooleanValue(kQuicSwitchKey, false);
  if (value == core->GetBooleanValue(kQuicSwitchKey, true))
    strategy_->SetQuicEnableConfig(value);
}

void SignalServiceImpl::OnCoreConfigChanged(const std::string& key) {
  if (key != kQuicSwitchKey)
    return;
  if (CoreConfigService* core = QueryCoreConfigService())
    strategy_->SetQuicEnableConfig(
        core->GetBooleanValue(kQuicSwitchKey, false));
}

void SignalServiceImpl::OnGatewayConfigChanged(const std::string& router_env) {
  UpdataMetaData("env_name", router_env);
}

void SignalServiceImpl::OnLanguageChanged(const std::string& language_tag) {
  KLOG(6) << "[Signal] on lang change: " << language_tag;
  if (!language_tag.empty())
    UpdataMetaData("language", language_tag);
}

void SignalServiceImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  const bool connected = info && info->IsConnected();
  KLOG(6) << "[Signal] network type[" << util::networkinfo::GetNetworkTypeStr()
          << "], wifi ssid[" << util::deviceinfo::GetWifiSSID() << "]"
          << ",is_connect:" << (connected ? "1" : "0");
  // Only a QUIC connection is checked here; reconnecting after a change is
  // the state manager's.
  if (GetState() == kConnected && connected &&
      GetProtocolType() == ConnectionStrategy::kQuic) {
    strategy_->ConnectivityCheck();
  }
}

int32_t SignalServiceImpl::HandleSSLVerify(int32_t /*error*/,
                                           const std::string& /*subject*/,
                                           const std::string& /*issuer*/,
                                           const std::tm& /*not_after*/) {
  return 0;
}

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

void SignalServiceImpl::OnIncomingData(int32_t status,
                                       int32_t cmd_type,
                                       const std::string& cmd,
                                       const std::string& msg_id,
                                       const std::string& body) {
  if (GetState() != kConnected) {
    KLOG(3) << "[Signal] SignalService is disconnect, ignore this data";
    return;
  }
  KLOG(6) << "[Signal] cmd_type:" << cmd_type << ", cmd:" << cmd
          << ", msg_id:" << msg_id << ", status:" << status;
  switch (cmd_type) {
    case 0:
    case 3:
      KLOG(1) << "[Signal] should not come here";
      return;
    case 1:
      HandleIncommingResponsePacket(
          std::make_shared<PbRspPacket>(cmd, body, msg_id, status));
      return;
    case 2: {
      auto push = std::make_shared<PbPacket>(cmd, std::string(), body);
      push->msg_id = msg_id;
      HandleIncommingPushPacket(push);
      if (statistics_)
        statistics_->PushReport(msg_id, cmd, body.size());
      return;
    }
    default:
      return;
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

// ---------------------------------------------------------------------------
// Reports.

void SignalServiceImpl::ReportStrategyResult(SignalState state,
                                             SignalState last_state,
                                             SignalError error) {
  auto network = util::networkinfo::GetActiveNetworkInfo();
  utils::ReportQualityEvent(
      "kevda_connect_strategy_result",
      {{"MV501", std::to_string(state)},
       {"MV502", std::to_string(error)},
       {"MV503", std::to_string(GetProtocolType())},
       {"MV504",
        (network && network->IsConnected()) ? "Connected" : "Disconnect"},
       {"MV505", CurrentHost()},
       {"MV506", reconnect_flag_.load() ? "1" : "0"},
       {"MV507", std::to_string(last_state)}});
}

void SignalServiceImpl::ReportReconnectResult(SignalState state) {
  if (!reconnect_flag_.exchange(false))
    return;
  const int64_t start = reconnect_start_ms_.load();
  const int64_t cost = start ? SteadyMs() - start : 0;
  utils::ReportQualityEvent(
      "kevda_reconnect_result_strategy",
      {{"MV501", state == kConnected ? "success" : "failed"},
       {"MV502", std::to_string(cost)},
       {"MV503", CurrentHost()}});
}

void SignalServiceImpl::ReportInvalidState(SignalState current,
                                           SignalState coming,
                                           SignalError error) {
  KLOG(6) << "[Signal] current state:" << current << ", coming state:" << coming
          << ", err code" << error;
  utils::ReportQualityEvent("kevda_invalid_state_change",
                            {{"MV501", std::to_string(current)},
                             {"MV502", std::to_string(coming)},
                             {"MV503", std::to_string(error)}});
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
