// The long connection's road to a connected channel: signing in and out,
// connecting, the channel's states and their errors, the settings and the
// network that reconnect it, and the reports of how connecting went. On
// kevda's main looper unless a method says otherwise.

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

// Accounts, configuration and connecting.

void SignalServiceImpl::OnLoginSucceeded(const AccountInfo& info) {
  // Gathered before the lock: each may make a service, and a service being
  // made elsewhere may be waiting for this lock in its OnInit while the
  // registry holds the making of any other.
  std::string env_name = utils::gateway_config::GetRouterEnv();
  DeviceInfo device = BuildDeviceInfo();
  NetworkConfigReader* config = QueryNetworkConfigReader();
  const bool keep_alive =
      config ? config->GetBool(config_keys::kKeepAliveKey, true) : true;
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
  if (key != config_keys::kKeepAliveKey)
    return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  NetworkConfigReader* config = QueryNetworkConfigReader();
  keep_alive_enable_ =
      config ? config->GetBool(config_keys::kKeepAliveKey, true) : true;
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
  auto* core = dynamic_cast<CoreConfigReader*>(live.get());
  if (!core)
    return;
  core->AddCoreConfigListener(config_keys::kQuicSwitchKey, this);
  core_config_ = live;
  quic_switch_listening_.store(true);
  // A switch that came in before this service listened counts as a change.
  // Without one the stored choice of the last run stands: the answer comes
  // later, and is heard.
  const bool value = core->GetBooleanValue(config_keys::kQuicSwitchKey, false);
  if (value == core->GetBooleanValue(config_keys::kQuicSwitchKey, true))
    strategy_->SetQuicEnableConfig(value);
}

void SignalServiceImpl::OnCoreConfigChanged(const std::string& key) {
  if (key != config_keys::kQuicSwitchKey)
    return;
  if (CoreConfigReader* core = QueryCoreConfigReader())
    strategy_->SetQuicEnableConfig(
        core->GetBooleanValue(config_keys::kQuicSwitchKey, false));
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

}  // namespace kevda::signal
