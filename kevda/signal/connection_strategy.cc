/*
 * Chooses between QUIC and TCP for the long connection and learns from how each attempt ends.
 * UpdateStrategy makes the choice from switches, the stored reachability of the current network,
 * the crash flag and the degrade state; SetLastError then takes the result, counts failures and
 * may degrade QUIC. Network detection and connectivity probes run asynchronously, and their
 * callbacks update the state that the next UpdateStrategy reads. mutex_ guards the shared members
 * and is not recursive, so methods ending in Locked expect it held, while ConnectivityCheck,
 * NetworkDetect and Send are called with it free.
 */
#include "kevda/signal/connection_strategy.h"

#include <type_traits>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/signal/signal_service.h"
#include "kevda/util/report_util.h"
#include "util/deviceinfo/device_info.h"
#include "util/file/file_util.h"
#include "util/networkinfo/network_info.h"
#include "util/time/time_util.h"

#define SLOG(level) KLOG(level) << "[Signal] [ConnectionStrategy]"

namespace kevda::signal {

namespace {

constexpr char kEmptyVersion[] = "empty_version";

const char* Flag(bool value) {
  return value ? "1" : "0";
}

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

bool IsActiveNetworkConnected() {
  auto info = util::networkinfo::GetActiveNetworkInfo();
  return info && info->IsConnected();
}

const char* NetworkText() {
  return IsActiveNetworkConnected() ? "Connected" : "Disconnect";
}

uint64_t Now() {
  return util::time::GetTimestampMsec();
}

// May return null, when there is no preferences directory. The methods then read QUIC as not
// enabled and connectivity as 0, so UpdateStrategy takes TCP unless QUIC is forced.
std::unique_ptr<base::zkv::ZKV> OpenStore() {
  const std::string dir = GetGlobalPreferencesDirPath();
  if (dir.empty())
    return nullptr;
  return base::zkv::ZKV::Concurrent(
      util::file::MakeFilePath(dir, ConnectionStrategy::kStoreName),
      base::zkv::ZKVVersionConfig::
          KeepOldVersionAndUseLatestVersionForNewFile());
}

}  // namespace

ConnectionStrategy::ConnectionStrategy() : quic_zkv_(OpenStore()) {
  MirgateConnectivityKeyIfNeed(quic_zkv_.get());
  version_ = Runtime::StartupConfig().app_version;
  // The version is itself the store key of the crash flag, so a flag left by one app version does
  // not hold back the next. Without a version a fixed key is used.
  if (version_.empty())
    version_ = kEmptyVersion;
  // True here means that an earlier run under this version chose QUIC and ended before any result
  // reached SetLastError.
  crash_flag_ = quic_zkv_ ? quic_zkv_->GetBool(version_, false) : false;
  SLOG(6) << "crash flag:" << Flag(crash_flag_) << ",version:" << version_
          << ", proxy enable:" << Flag(proxy_enable_)
          << ", force quic:" << Flag(force_quic_)
          << ", force tcp:" << Flag(force_tcp_);
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    // The reader is given a plain pointer to this object, so the destructor has to take the
    // registration back.
    config->AddConfigChangeListener(kConfigKey, this);
    config_listening_ = true;
  }
}

ConnectionStrategy::~ConnectionStrategy() {
  // Probes and detection are stopped before the members go. UnInit takes mutex_ itself, so it has
  // to run outside the block below.
  UnInit();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (break_up_timer_)
      break_up_timer_->Stop();
    break_up_timer_.reset();
    last_check_time_ = 0;
  }
  if (config_listening_) {
    if (NetworkConfigReader* config = QueryNetworkConfigReader())
      config->RemoveConfigChangeListener(kConfigKey, this);
  }
}

// ---------------------------------------------------------------------------
// Network strings and the store.

std::string ConnectionStrategy::MakeNetworkStr(int32_t network_type,
                                               const std::string& wifi_name) {
  // The text becomes the prefix of the store keys, so it decides which networks share a record: a
  // Wi-Fi called Home gives "Wifi_Home", all Wi-Fi without a readable name share "Wifi_", and all
  // types not listed share "Cellular".
  switch (network_type) {
    case util::networkinfo::kNetworkTypeNone:
      return std::string();
    case util::networkinfo::kNetworkTypeWifi:
      return "Wifi_" + wifi_name;
    case util::networkinfo::kNetworkTypeEthernet:
      return "Ethernet";
    default:
      return "Cellular";
  }
}

std::string ConnectionStrategy::CurrentNetworkStr() {
  const std::string ssid = util::deviceinfo::GetWifiSSID();
  return MakeNetworkStr(util::networkinfo::GetActiveNetworkType(), ssid);
}

std::string ConnectionStrategy::ConnectivityKey(const std::string& network) {
  return network + "_" + kConnectivityKey;
}

std::string ConnectionStrategy::ReachablePortKey(const std::string& network) {
  return network + "_" + kReachablePortKey;
}

void ConnectionStrategy::MirgateConnectivityKeyIfNeed(base::zkv::ZKV* store) {
  if (!store) {
    SLOG(5) << "zkv is nullptr";
    return;
  }
  // The old keys carry no network, so their values are assigned to the network in use at startup.
  // A value already stored for that network wins, and the old key then stays in place.
  const std::string network = CurrentNetworkStr();
  const std::string connectivity_key = ConnectivityKey(network);
  const std::string port_key = ReachablePortKey(network);
  const bool old_connectivity = store->Has(kConnectivityKey);
  const bool old_port = store->Has(kReachablePortKey);
  SLOG(6) << "[QUIC_CHECKER]:kConnectivityKey exist: " << Flag(old_connectivity)
          << "kReachablePortKey exist: " << Flag(old_port);
  if (old_connectivity && !store->Has(connectivity_key)) {
    const int32_t value = store->GetInt32(kConnectivityKey, 0);
    // The old key goes only once its value is safe under the new one.
    if (store->SetInt32(connectivity_key, value))
      store->Remove(kConnectivityKey);
    SLOG(6) << "[QUIC_CHECKER]:Mirgate old kConnectivityKey = " << value
            << "to " << connectivity_key;
  }
  if (old_port && !store->Has(port_key)) {
    const int32_t value = store->GetInt32(kReachablePortKey, 0);
    if (store->SetInt32(port_key, value))
      store->Remove(kReachablePortKey);
    SLOG(6) << "[QUIC_CHECKER]:Mirgate old kReachablePortKey = " << value
            << "to " << port_key;
  }
}

bool ConnectionStrategy::GetQuicEnableConfig() {
  if (!quic_zkv_)
    return false;
  const bool enable = quic_zkv_->GetBool(kQuicConfigKey, false);
  SLOG(6) << "enable config:" << Flag(enable);
  return enable;
}

void ConnectionStrategy::SetQuicEnableConfig(bool enable) {
  if (!quic_zkv_)
    return;
  SLOG(6) << "enable config:" << Flag(enable);
  quic_zkv_->SetBool(kQuicConfigKey, enable);
}

// The flag is kept in the store to outlive the process and in crash_flag_ for UpdateStrategy.
// Without a store only the copy in memory changes.
void ConnectionStrategy::SetCrashFlagLocked(bool flag) {
  if (quic_zkv_)
    quic_zkv_->SetBool(version_, flag);
  crash_flag_ = flag;
}

// ---------------------------------------------------------------------------
// Configuration.

void ConnectionStrategy::OnConfigChanged(const std::string& key) {
  if (key != kConfigKey)
    return;
  // The listener receives only the key, so the text is read back from the reader. An empty text
  // keeps the settings in force.
  NetworkConfigReader* config = QueryNetworkConfigReader();
  const std::string text =
      config ? config->GetString(kConfigKey, std::string()) : std::string();
  if (!text.empty())
    ParseConfig(text);
}

void ConnectionStrategy::ParseConfig(const std::string& json) {
  base::json::JsonValue value;
  if (value.ParseFromJson(json.data(), json.size(), 2, true) !=
      base::json::kJsonParseOk) {
    SLOG(1) << "parse json error, log = " << value.ToStyledString();
    return;
  }
  if (!value.IsObject())
    return;  // no member can be of its type
  std::lock_guard<std::mutex> lock(mutex_);
  // A value that is not an integer leaves the member as it was, so a partial configuration changes
  // only what it names. The member's own type is deduced from the pointer, which lets one helper
  // serve signed and unsigned fields.
  auto integer = [&](const char* key, auto* member) {
    const base::json::JsonValue& item = value[key];
    if (!item.IsInteger())
      return;
    using T = std::remove_pointer_t<decltype(member)>;
    const int64_t read = item.AsInteger();
    // The counts are unsigned: a negative maximum would never be exceeded
    // as the sender meant, so it is not taken.
    if constexpr (std::is_unsigned_v<T>) {
      if (read < 0)
        return;
    }
    *member = static_cast<T>(read);
  };
  auto boolean = [&](const char* key, bool* member) {
    const base::json::JsonValue& item = value[key];
    if (item.IsBoolean())
      *member = item.AsBoolean();
  };
  integer("connectivity_check_interval", &connectivity_check_interval_);
  boolean("custom_connectivity_check_enable",
          &custom_connectivity_check_enable_);
  boolean("crash_protection_enable", &crash_protection_enable_);
  integer("quic_break_up_max_times", &quic_break_up_max_times_);
  integer("quic_conn_fail_max_times", &quic_conn_fail_max_times_);
  boolean("enable_network_detect", &enable_network_detect_);
  integer("detect_effect_interval", &connectivity_check_interval_);
  boolean("enable_upgrade_check", &enable_upgrade_check_);
}

// ---------------------------------------------------------------------------
// Servers and the choice.

void ConnectionStrategy::SetServerInfo(const std::string& host, int32_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_server_ = host;
  default_port_ = port;
  SLOG(6) << "default server:" << host << ", quic port:" << port;
}

void ConnectionStrategy::SetQuicServerInfo(const std::string& host,
                                           int32_t port) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quic_server_ = host;
    quic_port_ = port;
    SLOG(6) << "quic server:" << host << ", quic port:" << port;
  }
  // Called after the block has released mutex_, because ConnectivityCheck locks it again and would
  // otherwise deadlock.
  ConnectivityCheck();
}

int32_t ConnectionStrategy::conn_type() {
  std::lock_guard<std::mutex> lock(mutex_);
  return conn_type_;
}

std::string ConnectionStrategy::current_host() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_host_;
}

int32_t ConnectionStrategy::current_port() {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_port_;
}

void ConnectionStrategy::UpdateStrategy() {
  // The network, the switch and the degrade state are read before mutex_ is taken; none of them
  // needs it, and degrade_state has its own lock.
  const std::string network = CurrentNetworkStr();
  const bool config = GetQuicEnableConfig();
  const int32_t degrade = degrade_state();
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A stored 1 means a probe reached the QUIC server on this network and -1 that the probes
    // failed; 0 means nothing is recorded. Only a positive value allows QUIC, so an unknown
    // network starts on TCP until a probe succeeds.
    const int32_t connectivity =
        quic_zkv_ ? quic_zkv_->GetInt32(ConnectivityKey(network), 0) : 0;
    const int32_t reachable_port =
        quic_zkv_ ? quic_zkv_->GetInt32(ReachablePortKey(network), 0) : 0;
    const bool crash = crash_protection_enable_ && crash_flag_;
    KLOG(6) << "[Signal] force_quic:" << Flag(force_quic_)
            << ", force_tcp:" << Flag(force_tcp_) << ", config:" << Flag(config)
            << ", crash:" << Flag(crash) << ", connectivity:" << connectivity
            << ", degrade:" << Flag(degrade == kDegraded)
            << ", proxy_enable:" << Flag(proxy_enable_)
            << ", quic_server:" << quic_server_;
    bool quic;
    // force_quic_ outranks every test below, force_tcp_ included. Otherwise one objection is
    // enough for TCP. A state of kDegradeDetecting is not an objection: QUIC stays in use until
    // the detection has answered.
    if (force_quic_)
      quic = true;
    else if (force_tcp_ || !config || crash || connectivity <= 0 ||
             degrade == kDegraded || proxy_enable_ || quic_server_.empty())
      quic = false;
    else
      quic = true;
    if (quic) {
      conn_type_ = kQuic;
      current_host_ = quic_server_;
      // The port at which a probe succeeded is preferred, as it may be one of the retry ports; 0
      // means none is stored and the configured port is used.
      current_port_ = reachable_port != 0 ? reachable_port : quic_port_;
      // Remembered so that ConnectivityCheck can tell a working QUIC connection on the same
      // network from one made elsewhere.
      quic_network_str_ = network;
      SLOG(6) << "use quic, set crash flag: true, port:" << current_port_
              << ", network_str:" << network;
      // Set before the connection is tried and cleared by SetLastError. If the process dies in
      // between, the stored true survives, and the next run takes TCP when crash protection is on.
      // The copy in memory has the same effect on a second UpdateStrategy made before a result
      // arrives.
      SetCrashFlagLocked(true);
    } else {
      conn_type_ = kTcp;
      current_host_ = default_server_;
      current_port_ = default_port_;
      SLOG(6) << "use tcp";
    }
    events.push_back(
        {"kevda_connect_strategy",
         {{"MV501", TrueFalse(quic)},
          {"MV502",
           TrueFalse(quic_zkv_ && quic_zkv_->GetBool(kQuicConfigKey, false))},
          {"MV503", TrueFalse(proxy_enable_)},
          {"MV504", TrueFalse(connectivity > 0)},
          {"MV505", TrueFalse(crash)},
          {"MV506", TrueFalse(degrade == kDegraded)},
          {"MV507", TrueFalse(quic_server_.empty())},
          {"MV508", TrueFalse(!network_detect_offline_)}}});
  }
  Send(std::move(events));
}

// ---------------------------------------------------------------------------
// Results of connections.

void ConnectionStrategy::SetLastError(int32_t error,
                                      bool break_up,
                                      bool connecting) {
  // Read before mutex_ is taken, so the platform queries for these two values do not hold up other
  // callers.
  const std::string network = CurrentNetworkStr();
  const bool network_up = IsActiveNetworkConnected();
  std::vector<Event> events;
  bool check = false;
  bool custom_check = false;
  bool detect = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SLOG(6) << "last error:" << error << ", is break up :" << Flag(break_up);
    last_error_ = error;
    last_error_network_str_ = network;
    connecting_ = connecting;
    const bool quic = conn_type_ == kQuic;
    if (error == 0) {
      // Reports that QUIC recovered without being degraded: with a maximum of 3, a success after
      // one to three failures qualifies, and a success at the first try does not.
      if (quic && conn_failed_times_ > 0 &&
          conn_failed_times_ <= quic_conn_fail_max_times_) {
        events.push_back({"kevda_keep_quic",
                          {{"MV501", std::to_string(conn_failed_times_)}}});
      }
      conn_failed_times_ = 0;
      if (!quic) {
        // TCP has just worked, which is a good moment to find out whether QUIC could be used next
        // time.
        check = enable_upgrade_check_ && NeedUpgradeCheckLocked();
      }
    } else {
      // Failures while the network is down, and errors above 40000, do not count against the
      // connection. The counters rise under TCP as well, but they are compared with their maximums
      // only after a QUIC failure.
      const bool counted = network_up && error <= 40000;
      if (counted) {
        if (break_up) {
          ++break_up_times_;
          SLOG(6) << "break up time = " << break_up_times_;
          StartBreakupTimerLocked();
        } else {
          SLOG(6) << "conn failed time ++";
          ++conn_failed_times_;
        }
      }
      if (quic) {
        UpdateDegradeStateLocked(&events);
      } else {
        custom_check = CustomCheckDueLocked(&events);
      }
      // Detection starts after a counted failure outside the connecting phase if the last one is
      // old enough. It also starts whenever the state is kDegradeDetecting, which
      // UpdateDegradeStateLocked may have set just above; without that the state would wait for a
      // detection that nobody asked for.
      detect = (counted && !connecting && IsDetectExpiredLocked()) ||
               degrade_state() == kDegradeDetecting;
    }
    if (quic) {
      // Any result, good or bad, shows that the process survived the QUIC attempt, so the flag is
      // cleared on errors too.
      SetCrashFlagLocked(false);
      SLOG(6) << "reset crash flag: false, version :" << version_;
    }
  }
  // The flags were decided under mutex_, but the checks are started after its release because they
  // take it themselves.
  if (check || custom_check)
    ConnectivityCheck();
  Send(std::move(events));
  if (detect)
    NetworkDetect();
}

bool ConnectionStrategy::NeedUpgradeCheckLocked() {
  // A probe helps only if its success could change the choice: the network has no positive record,
  // or QUIC is degraded. If neither holds, TCP was chosen for a reason that a probe cannot remove.
  return !force_tcp_ && !proxy_enable_ &&
         (!IsQuicReachableLocked(CurrentNetworkStr()) ||
          degrade_state() == kDegraded);
}

bool ConnectionStrategy::IsQuicReachableLocked(const std::string& network) {
  if (!quic_zkv_)
    return false;
  const int32_t connectivity = quic_zkv_->GetInt32(ConnectivityKey(network), 0);
  SLOG(6) << "connectivity:" << connectivity;
  return connectivity > 0;
}

bool ConnectionStrategy::CustomCheckDueLocked(std::vector<Event>* events) {
  if (!custom_connectivity_check_enable_) {
    SLOG(6) << "custom conn check not enable";
    return false;
  }
  // A network already recorded as reachable needs no new probe; the connection failed for some
  // other reason.
  if (IsQuicReachableLocked(CurrentNetworkStr())) {
    SLOG(6) << "not connectivity fault, do not to check";
    return false;
  }
  const uint64_t now = Now();
  // last_check_time_ is set when ConnectivityCheck starts a probe, not here, so a due check that
  // is then turned down does not use up the interval.
  if (now >
      last_check_time_ + static_cast<uint64_t>(connectivity_check_interval_)) {
    events->push_back(
        {"kevda_custom_connectivity_check",
         {{"MV501", degrade_state() == kDegraded ? "1" : "0"},
          {"MV502", "1"},
          {"MV503", std::to_string(connectivity_check_interval_ / 60000)},
          {"MV504", quic_server_}}});
    return true;
  }
  SLOG(6) << "check frequency limit, current time" << now
          << ", last check time:" << last_check_time_;
  return false;
}

void ConnectionStrategy::UpdateDegradeStateLocked(std::vector<Event>* events) {
  bool fail = false;
  bool breaks = false;
  bool degrade = false;
  // The comparison is strict, so with a maximum of 3 the fourth counted failure degrades. The
  // counter restarts at 0, and a later degrade needs a full new series.
  if (conn_failed_times_ > quic_conn_fail_max_times_) {
    SLOG(6) << "failed times: " << conn_failed_times_ << ",need degrade";
    conn_failed_times_ = 0;
    fail = true;
    degrade = true;
  } else if (break_up_times_ > quic_break_up_max_times_) {
    SLOG(6) << "break up times: " << break_up_times_ << ",need degrade";
    break_up_times_ = 0;
    StopBreakupTimerLocked();
    breaks = true;
    degrade = true;
  } else if (last_error_ == 400) {
    // This error skips network detection and degrades directly, whatever enable_network_detect_
    // says.
    SLOG(6) << "quic protp error, proto parse issue, need degrade immediately";
    SetDegradeState(kDegraded);
  } else if (IsActiveNetworkConnected() &&
             (last_error_ == 409 || last_error_ == 412 || last_error_ == 418)) {
    SLOG(6) << "quic network failed is kChannelReadUndefined, need detect "
               "network";
    SLOG(6) << "connect error when network is ok and in foreground , need "
               "degrade";
    degrade = true;
  }
  // An already degraded state is left alone, since going back to detecting would let
  // UpdateStrategy pick QUIC again. With detection enabled the verdict waits for OnComplete;
  // without it QUIC is given up at once.
  if (degrade && degrade_state() != kDegraded)
    SetDegradeState(enable_network_detect_ ? kDegradeDetecting : kDegraded);
  // Sent for each QUIC failure, also when nothing was degraded; the third and fourth values tell
  // which counter, if any, passed its maximum.
  events->push_back({"kevda_net_connection_degrade",
                     {{"MV501", std::to_string(last_error_)},
                      {"MV502", std::to_string(conn_type_)},
                      {"MV503", TrueFalse(fail)},
                      {"MV504", TrueFalse(breaks)},
                      {"MV505", std::to_string(degrade_state())},
                      {"MV506", NetworkText()}}});
}

void ConnectionStrategy::StartBreakupTimerLocked() {
  if (!break_up_timer_) {
    // Needs the object to be owned by a shared_ptr; otherwise the weak pointer is empty and the
    // timer would never reset the count.
    std::weak_ptr<INetworkDetectCallback> weak = weak_from_this();
    auto looper = base::threading::LooperThread::MainLooper();
    // Held weakly: the strategy may end on another thread than the timer's.
    auto task = [weak] {
      if (auto self = std::static_pointer_cast<ConnectionStrategy>(weak.lock()))
        self->ResetBreakUps();
    };
    break_up_timer_ =
        looper ? base::threading::CreateTimer(looper, task, FROM_HERE)
               : base::threading::CreateTimer(task, FROM_HERE);
  }
  // Each counted break-up restarts the window, so the count returns to 0 only after
  // kBreakupWindowMs without another one.
  StopBreakupTimerLocked();
  if (break_up_timer_->Start(kBreakupWindowMs, false))
    break_up_timer_ms_ = kBreakupWindowMs;
}

void ConnectionStrategy::ResetBreakUps() {
  // Runs from the timer task, which holds no lock, so mutex_ is taken here.
  std::lock_guard<std::mutex> lock(mutex_);
  SLOG(6) << "reset break up times";
  break_up_times_ = 0;
  break_up_timer_ms_ = 0;
}

void ConnectionStrategy::StopBreakupTimerLocked() {
  if (!break_up_timer_) {
    SLOG(1) << "break_up_timer is nullptr";
    return;
  }
  break_up_timer_->Stop();
  break_up_timer_ms_ = 0;
}

// ---------------------------------------------------------------------------
// Degrade state and network detection.

int32_t ConnectionStrategy::degrade_state() {
  // This lock is separate from mutex_, so the state can be read with or without mutex_ held. Code
  // that needs both takes mutex_ first; keep that order to avoid a deadlock.
  std::lock_guard<std::recursive_mutex> lock(degrade_mutex_);
  SLOG(6) << "degrade_state_:" << degrade_state_;
  return degrade_state_;
}

void ConnectionStrategy::SetDegradeState(int32_t state) {
  std::lock_guard<std::recursive_mutex> lock(degrade_mutex_);
  SLOG(6) << "set state:" << state;
  degrade_state_ = state;
}

bool ConnectionStrategy::IsDetectExpiredLocked() {
  // The time is stamped in OnComplete, so the limit runs from the end of the last detection rather
  // than from its start.
  if (Now() - detect_timestamp_ > detect_frequency_limit_) {
    SLOG(6) << "last detection expired, detect_timestamp_: "
            << detect_timestamp_;
    return true;
  }
  SLOG(6) << "last detect_timestamp_: " << detect_timestamp_
          << ", frequency limit";
  return false;
}

void ConnectionStrategy::NetworkDetect() {
  if (uninit_.load()) {
    SLOG(1) << "[QUIC_CHECKER]: uninit stop check";
    return;
  }
  kevda::net::NetworkDetector::GetNetworkDetectorInstance()->Detect(
      weak_from_this());
}

std::shared_ptr<base::threading::Looper> ConnectionStrategy::GetLooper() {
  return base::threading::LooperThread::MainLooper();
}

void ConnectionStrategy::OnComplete(int status,
                                    kevda::net::NetworkDetectTask&) {
  bool online = false;
  std::vector<Event> events;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    network_detect_offline_ = status == kevda::net::kNetworkDetectFailed;
    online = !network_detect_offline_;
    SLOG(6) << "network detect result, network_detect_offline_:"
            << Flag(network_detect_offline_) << ", result:" << status;
    detect_timestamp_ = Now();
    // A pending degrade is settled here. If the network works, QUIC itself is blamed and degraded;
    // if the network is down, the failures prove nothing against QUIC and the state is cleared. A
    // result that arrives in any other state leaves it unchanged.
    if (degrade_state() == kDegradeDetecting)
      SetDegradeState(online ? kDegraded : kDegradeNone);
    events.push_back({"kevda_connection_check_result",
                      {{"MV501", std::to_string(status)},
                       {"MV502", NetworkText()},
                       {"MV503", current_host_},
                       {"MV504", Flag(connecting_)}}});
  }
  // With the network proven to work, a probe finds out whether QUIC is reachable; its success
  // lifts the degrade again.
  if (online)
    ConnectivityCheck();
  Send(std::move(events));
}

// ---------------------------------------------------------------------------
// Connectivity checks.

ConnectionStrategy::Event ConnectionStrategy::ConnectivityResultLocked(
    const std::string& ip,
    int32_t port,
    bool reachable,
    int64_t cost_ms,
    int32_t error,
    const std::string& network) {
  return {"kevda_connectivity_result",
          {{"MV501", std::to_string(error)},
           {"MV502", std::to_string(conn_type_)},
           {"MV503", reachable ? "reachable" : "unreachable"},
           {"MV504", std::to_string(cost_ms)},
           {"MV505", NetworkText()},
           {"MV506", ip},
           {"MV507", std::to_string(port)},
           {"MV508", network},
           {"MV509", quic_server_}}};
}

void ConnectionStrategy::ConnectivityCheck() {
  SLOG(6) << "[QUIC_CHECKER]: Pre ConnectivityCheck";
  if (uninit_.load()) {
    SLOG(1) << "[QUIC_CHECKER]: uninit stop check";
    return;
  }
  // These tests come first and cost no interval: no timestamp is written until a probe is really
  // about to start.
  if (!GetQuicEnableConfig()) {
    SLOG(6) << "has no permission to connection check";
    return;
  }
  if (!IsActiveNetworkConnected()) {
    SLOG(6) << "no active network, no need check";
    return;
  }
  if (proxy_enable_) {
    SLOG(6) << "proxy enable, no need check";
    return;
  }
  const std::string network = CurrentNetworkStr();
  // True for a Wi-Fi whose name could not be read. Two such networks give the same text, so equal
  // names do not prove that it is the same network.
  const bool unnamed_wifi =
      util::networkinfo::GetActiveNetworkType() ==
          util::networkinfo::kNetworkTypeWifi &&
      network == MakeNetworkStr(util::networkinfo::kNetworkTypeWifi, "");
  const std::string key = ConnectivityKey(network);
  std::shared_ptr<ConnectivityChecker> checker;
  std::string host;
  int32_t port = 0;
  bool same_network = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = Now();
    // The interval is counted for each network separately, so moving to another network allows a
    // probe at once. With an interval of 600000, a check at 1000000 blocks that network until
    // 1600000.
    auto stamp = check_timestamps_.find(key);
    if (stamp != check_timestamps_.end() &&
        static_cast<int64_t>(now) - stamp->second <
            connectivity_check_interval_) {
      SLOG(6) << "already checked, bypass because timestamp";
      return;
    }
    // A QUIC connection chosen on this same network is taken as proof of reachability, so it is
    // reported below without a probe.
    if (conn_type_ == kQuic && network == quic_network_str_) {
      if (!unnamed_wifi) {
        SLOG(6) << "already quic and same network, do not need to check";
        same_network = true;
        port = quic_port_;
      } else {
        SLOG(6) << "may not same network, try check";
      }
    }
    if (!same_network) {
      if (quic_server_.empty()) {
        SLOG(4) << "quic_server is empty";
        return;
      }
      // A new check begins again with the configured port, even if an earlier one stopped halfway
      // through the retry ports.
      retry_index_ = 0;
      if (!connectivity_checker_)
        connectivity_checker_ = std::make_shared<ConnectivityChecker>();
      checker = connectivity_checker_;
      last_check_time_ = now;
      SLOG(6) << "[QUIC_CHECKER]: start connectivity check";
      host = quic_server_;
      port = quic_port_;
      // Counted whatever Check answers: a refused check waits out the
      // interval too.
      check_timestamps_[key] = static_cast<int64_t>(now);
    }
  }
  if (same_network) {
    // The service is asked with mutex_ free; the lock is then taken again because the event reads
    // conn_type_ and quic_server_.
    if (SignalService* service = QuerySignalService()) {
      const std::string ip = service->GetServerIp();
      Event event;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        event = ConnectivityResultLocked(ip, port, true, 0, 0, network);
      }
      Send({std::move(event)});
    }
    return;
  }
  StartProbe(std::move(checker), host, port);
}

void ConnectionStrategy::StartProbe(
    std::shared_ptr<ConnectivityChecker> checker,
    const std::string& host,
    int32_t port) {
  // The id identifies the latest probe. OnCheckComplete compares it with check_id_ and drops the
  // outcome of any other.
  const uint64_t id = checker->Check(host, port, kQuic, this, weak_from_this());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check_id_ = id;
  }
  // UnInit may have run while the probe was being started; its cancel (on
  // this looper) or this one stops the probe.
  if (uninit_.load() && base::IsInMainThread())
    checker->CancelAll();
}

// Continues the running check on another port. The interval and the timestamps are not consulted,
// as ConnectivityCheck has already accounted for the whole series.
void ConnectionStrategy::ConnectivityCheckRetry(int32_t port) {
  if (uninit_.load()) {
    SLOG(1) << "[QUIC_CHECKER]: uninit stop check";
    return;
  }
  std::shared_ptr<ConnectivityChecker> checker;
  std::string host;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connectivity_checker_)
      connectivity_checker_ = std::make_shared<ConnectivityChecker>();
    checker = connectivity_checker_;
    host = quic_server_;
    SLOG(6) << "[QUIC_CHECKER]: connectivity retry check";
  }
  StartProbe(std::move(checker), host, port);
}

void ConnectionStrategy::OnCheckComplete(uint64_t id,
                                         const std::string& ip,
                                         int32_t port,
                                         bool reachable,
                                         int64_t cost_ms,
                                         int32_t error) {
  const std::string network = CurrentNetworkStr();
  const bool network_up = IsActiveNetworkConnected();
  std::vector<Event> events;
  int32_t retry_port = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The outcome of a superseded probe must not overwrite what a newer one finds.
    if (id != check_id_)
      return;
    SLOG(6) << "connectivity check, id:" << id
            << ", reachable:" << Flag(reachable) << ",err:" << error;
    events.push_back(
        ConnectivityResultLocked(ip, port, reachable, cost_ms, error, network));
    if (uninit_.load()) {
      // The probe was cancelled by UnInit: its outcome says nothing of the
      // network, and nothing starts after UnInit.
      check_id_ = 0;
    } else if (reachable) {
      // The record and the degrade state are both objections in UpdateStrategy, so both are lifted
      // together; clearing one alone would still leave TCP chosen.
      UpdateConnectivityLocked(network, true, port);
      SetDegradeState(kDegradeNone);
      SLOG(6) << "connectivity check success, update degrade to use quic "
                 "next time";
      check_id_ = 0;
    } else if (!network_up) {
      // Failing without a network says nothing about the server, so no record is written and no
      // further port is tried.
      SLOG(6) << "connectivity check when network not connect, just ignore";
    } else if (retry_index_ < static_cast<int32_t>(retry_ports_.size())) {
      // The ports are tried one at a time: with two retry ports, the configured port and then both
      // of them must fail before the network is recorded as unreachable. The next probe starts
      // after mutex_ is released.
      retry_port = retry_ports_[retry_index_];
      ++retry_index_;
    } else {
      retry_index_ = 0;
      UpdateConnectivityLocked(network, false, 0);
      check_id_ = 0;
    }
  }
  Send(std::move(events));
  if (retry_port)
    ConnectivityCheckRetry(retry_port);
}

void ConnectionStrategy::UpdateConnectivityLocked(const std::string& network,
                                                  bool reachable,
                                                  int32_t port) {
  SLOG(6) << "update " << ConnectivityKey(network) << " : " << Flag(reachable);
  if (!quic_zkv_) {
    SLOG(5) << "quic_zkv_ is nullptr!";
    return;
  }
  // The failure is stored as -1 so that it differs from 0, the value read when nothing is
  // recorded. A port of 0, as passed on failure, stores the configured port instead.
  quic_zkv_->SetInt32(ConnectivityKey(network), reachable ? 1 : -1);
  quic_zkv_->SetInt32(ReachablePortKey(network), port != 0 ? port : quic_port_);
}

void ConnectionStrategy::UnInit() {
  // The exchange lets only the first call do the work, so an explicit UnInit followed by the
  // destructor is fine. The flag is raised before the cancel so that a cancelled probe's callback
  // already sees it and starts no retry.
  if (uninit_.exchange(true))
    return;
  std::shared_ptr<ConnectivityChecker> checker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the cancel runs without mutex_, which OnCheckComplete takes.
    checker = connectivity_checker_;
  }
  if (checker) {
    // The checker's probes live on the main looper; from elsewhere the
    // cancel runs there, after any check that is being started.
    if (base::IsInMainThread()) {
      checker->CancelAll();
    } else if (auto main = base::threading::LooperThread::MainLooper()) {
      // The task holds the checker and not this object, so it can still run after the strategy is
      // destroyed.
      main->PostTask(FROM_HERE, [checker] { checker->CancelAll(); });
    }
  }
  kevda::net::NetworkDetector::GetNetworkDetectorInstance()->RemoveCallback(
      this);
  KLOG(6) << "[Signal] ConnectionStrategy uninit";
}

// Events are collected under mutex_ and handed here after its release, so reporting does not run
// inside the lock. The list is taken by value because the parameters are moved out of it.
void ConnectionStrategy::Send(std::vector<Event> events) {
  for (Event& event : events)
    utils::ReportQualityEvent(event.code, std::move(event.params));
}

}  // namespace kevda::signal
