/*
 * Decides per request whether HTTP may go over QUIC and adjusts that decision from the results. A
 * host qualifies when the HTTP/3 cache lists it, the current network has passed a connectivity
 * check, and no proxy, block list or degrade state rules it out. Repeated QUIC failures move a
 * host-and-network pair to pre-degrade and, unless a QUIC success arrives before a timer fires, to
 * degraded. Checks are posted to the main looper and come back through OnCheckComplete. Entry
 * points and callbacks take lock_, while helpers such as GetDegradeState, HandleQuicFail and
 * StartQuicConnectivityCheck expect it to be held already.
 */
#include "kevda/net/http_connection_strategy_impl.h"

#include <sstream>
#include <utility>

#include "base/json/json_value.h"
#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/interfaces/network_config.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/framework/runtime/log_mask.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/net/http3_cache.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/report_util.h"
#include "util/file/file_util.h"
#include "util/time/time_util.h"

namespace kevda::net {

namespace {

#define QLOG(level) KLOG(level) << "quic_detect_log "

using base::threading::LooperThread;
using Strategy = HttpConnectionStrategyImpl;

// The constructor and destructor both walk this array, so each listener added is also removed. A
// new setting needs an entry here, a read in UpdateQuicStrategyConfigs and a branch in
// OnConfigChanged; without the entry, no change listener is registered for it.
const char* const kConfigKeys[] = {
    Strategy::kEnableKey,         Strategy::kBlockHostsKey,
    Strategy::kEnableUpgradeKey,  Strategy::kMaxFailTimesKey,
    Strategy::kDecideIntervalKey, Strategy::kDetectUrlKey,
    Strategy::kDegradeMaxTimeKey, Strategy::kBlockPathsKey,
};

// Exclusive bound: a failed check recorded at second 100 can still be reported at 109, but not at
// 110.
constexpr uint64_t kDetectFailReportWindowSeconds = 10;

// A Wi-Fi network's name can tell where the user is: network and degrade
// keys reach the log with it masked.
std::string Masked(std::string_view key) {
  const size_t wifi = key.find("Wifi_");
  if (wifi == std::string_view::npos)
    return std::string(key);
  // The 5 is the length of "Wifi_". A degrade key such as "api.example.com_Wifi_Home" keeps
  // everything up to and including "Wifi_", and only "Home" is masked.
  return std::string(key.substr(0, wifi + 5)) +
         MaskIdentifyingValue(key.substr(wifi + 5));
}

// Returns an empty string when there is no API host, which RunConnectivityCheck takes as "nothing
// to probe".
std::string DefaultDetectUrl() {
  const std::string host = utils::domain::GetApiHost();
  return host.empty() ? std::string() : "https://" + host + "/api/quic/sniff";
}

// The non-empty parts of `text` between separators, as views into it.
std::vector<std::string_view> SplitLabels(std::string_view text,
                                          char separator) {
  // "/api/v1/" gives "api" and "v1": leading, trailing and doubled separators add no parts. The
  // result points into `text`, so the string behind it must outlive the vector and stay
  // unmodified.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos)
      end = text.size();
    if (end > start)
      parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// Host labels compared from the top-level label down, as many as the
// pattern has.
bool MatchHostLabels(const std::vector<std::string_view>& host,
                     const std::vector<std::string_view>& pattern) {
  if (host.size() < pattern.size())
    return false;
  // Only the pattern's labels are compared, so extra labels on the left of the host are ignored.
  // "*.example.com" matches "a.example.com" and also "a.b.example.com", but not "example.com",
  // which has two labels against three.
  const size_t n = pattern.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view want = pattern[n - 1 - i];
    if (want != "*" && want != host[host.size() - 1 - i])
      return false;
  }
  return true;
}

bool MatchPathSegments(const std::vector<std::string_view>& path,
                       const std::vector<std::string_view>& pattern) {
  if (path.size() != pattern.size())
    return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != "*" && pattern[i] != path[i])
      return false;
  }
  return true;
}

// Text that does not parse, or parses to something other than an array, yields an empty list, so a
// malformed setting blocks nothing.
std::vector<std::string> ParsePatternList(const std::string& json) {
  std::vector<std::string> list;
  base::json::JsonValue value;
  if (value.ParseFromJson(json, json.size()) != base::json::kJsonParseOk ||
      !value.IsArray())
    return list;
  for (size_t i = 0; i < value.Size(); ++i)
    list.push_back(value[i].AsString());
  return list;
}

// Default view, used when Options brings no network of its own; it holds no state and forwards to
// the process-wide networkinfo functions.
class SystemNetworkView : public StrategyNetworkView {
 public:
  util::networkinfo::NetworkType GetActiveNetworkType() override {
    return util::networkinfo::GetActiveNetworkType();
  }
  bool IsActiveNetworkConnected() override {
    return util::networkinfo::GetActiveNetworkInfo()->IsConnected();
  }
  std::string GetCurrentWifiSsid() override {
    return util::networkinfo::GetCurrentWifiSsid();
  }
  void AddNetworkListener(
      util::networkinfo::INetworkListener* listener) override {
    util::networkinfo::AddNetworkListener(listener);
  }
  void RemoveNetworkListener(
      util::networkinfo::INetworkListener* listener) override {
    util::networkinfo::RemoveNetworkListener(listener);
  }
};

}  // namespace

std::unique_ptr<StrategyNetworkView> MakeSystemNetworkView() {
  return std::make_unique<SystemNetworkView>();
}

// ---- construction ----------------------------------------------------------

std::shared_ptr<HttpConnectionStrategyImpl> HttpConnectionStrategyImpl::Create(
    Options options) {
  // Start has to wait until the shared_ptr exists. Inside the constructor weak_from_this would
  // give an empty pointer, and the posted check would find no object to run on.
  auto strategy =
      std::make_shared<HttpConnectionStrategyImpl>(std::move(options));
  strategy->Start();
  return strategy;
}

HttpConnectionStrategyImpl::HttpConnectionStrategyImpl(Options options)
    : network_(options.network ? std::move(options.network)
                               : std::shared_ptr<StrategyNetworkView>(
                                     MakeSystemNetworkView())),
      clock_(options.clock),
      checker_(Http3ConnectivityChecker::Create()),
      http3_cache_(std::make_shared<Http3Cache>(options.clock)) {
  const std::string dir = GetGlobalPreferencesDirPath();
  // Without a preferences directory store_ stays null, which is why each use of it is guarded;
  // settings then simply are not kept.
  if (!dir.empty()) {
    store_ = base::zkv::ZKV::Concurrent(
        util::file::MakeFilePath(dir, kStoreName),
        base::zkv::ZKVVersionConfig::
            KeepOldVersionAndUseLatestVersionForNewFile());
  }
  // Held before the listeners are registered, so a config change arriving on another thread waits
  // in OnConfigChanged until the initial values are loaded and cannot be overwritten by them.
  std::lock_guard<std::mutex> lock(lock_);
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    for (const char* key : kConfigKeys)
      config->AddConfigChangeListener(key, this);
    UpdateQuicStrategyConfigs();
  }
  current_net_type_ = CurrentNetworkKeyFromView();
}

// Expects current_net_type_ and the settings to be filled in by the constructor, since the first
// check depends on both.
void HttpConnectionStrategyImpl::Start() {
  network_->AddNetworkListener(this);
  checker_->SetDelegate(this);
  std::lock_guard<std::mutex> lock(lock_);
  listening_ = true;
  StartQuicConnectivityCheck();
}

HttpConnectionStrategyImpl::~HttpConnectionStrategyImpl() {
  if (NetworkConfigReader* config = QueryNetworkConfigReader()) {
    for (const char* key : kConfigKeys)
      config->RemoveConfigChangeListener(key, this);
  }
  // False when the object was constructed without Start, in which case no network listener was
  // added.
  if (listening_)
    network_->RemoveNetworkListener(this);
  // The delegate is detached before Cancel so that cancelling cannot report into an object being
  // destroyed.
  checker_->RemoveDelegate(this);
  checker_->Cancel();
  if (check_task_id_ != 0) {
    if (auto main = LooperThread::MainLooper())
      main->CancelTask(check_task_id_);
  }
  decide_timers_.clear();
}

// Needs lock_ and an existing config reader, which the constructor has checked. For each setting a
// delivered value wins and is mirrored into store_; otherwise the value stored earlier is used, or
// the fallback if there is none. With neither a delivered value nor a store, the member keeps its
// initial value and the fallback is not applied.
void HttpConnectionStrategyImpl::UpdateQuicStrategyConfigs() {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  const auto read_bool = [&](const char* key, bool fallback, bool* member) {
    if (config->HasValue(key)) {
      *member = config->GetBool(key, fallback);
      if (store_)
        store_->SetBool(key, *member);
    } else if (store_) {
      *member = store_->GetBool(key, fallback);
    }
  };
  const auto read_int = [&](const char* key, int64_t fallback,
                            int64_t* member) {
    if (config->HasValue(key)) {
      *member = config->GetInt64(key, fallback);
      if (store_)
        store_->SetInt64(key, *member);
    } else if (store_) {
      *member = store_->GetInt64(key, fallback);
    }
  };
  const auto read_string = [&](const char* key, const std::string& fallback,
                               std::string* member) {
    if (config->HasValue(key)) {
      *member = config->GetString(key, fallback);
      if (store_)
        store_->SetString(key, *member);
    } else if (store_) {
      *member = store_->GetString(key, fallback);
    }
  };
  read_bool(kEnableKey, false, &quic_enable_);
  read_string(kBlockHostsKey, "[]", &block_hosts_json_);
  read_bool(kEnableUpgradeKey, false, &quic_enable_upgrade_);
  read_int(kMaxFailTimesKey, 2, &quic_max_fail_times_);
  read_int(kDecideIntervalKey, 30000, &quic_decide_degrade_interval_);
  read_string(kDetectUrlKey, DefaultDetectUrl(), &quic_detect_url_);
  read_int(kDegradeMaxTimeKey, 86400, &quic_degrade_max_time_);
  read_string(kBlockPathsKey, "[]", &block_paths_json_);
  // Both lists are built from the JSON strings, so they can only be rebuilt after those have been
  // read.
  UpdateBlockHosts();
  UpdateBlockPaths();
  QLOG(6) << "init http quic enable = " << quic_enable_
          << " quic_enable_upgrade:" << quic_enable_upgrade_
          << " quic_max_fail_time:" << quic_max_fail_times_
          << " quic_decide_degrade:" << quic_decide_degrade_interval_
          << " quic_detect_url:" << quic_detect_url_;
}

void HttpConnectionStrategyImpl::UpdateBlockHosts() {
  // block_host_labels_ holds views into the strings of block_hosts_. The two must be rebuilt
  // together and stay index-aligned; changing block_hosts_ alone would leave the views dangling.
  block_hosts_ = ParsePatternList(block_hosts_json_);
  // Split once here: every new connection is matched against the lists.
  block_host_labels_.clear();
  // An empty label list marks a pattern without "*", to be compared as a whole string. A pattern
  // with "*" can never produce an empty list, because the star itself is a non-empty part.
  for (const std::string& pattern : block_hosts_) {
    block_host_labels_.push_back(pattern.find('*') == std::string::npos
                                     ? std::vector<std::string_view>()
                                     : SplitLabels(pattern, '.'));
  }
  QLOG(6) << "quic block hosts:" << block_hosts_json_;
}

void HttpConnectionStrategyImpl::UpdateBlockPaths() {
  block_paths_ = ParsePatternList(block_paths_json_);
  // These segments are views into block_paths_ and follow the same rule: replace the strings, then
  // split again.
  block_path_segments_.clear();
  for (const std::string& pattern : block_paths_)
    block_path_segments_.push_back(SplitLabels(pattern, '/'));
  QLOG(6) << "quic block paths:" << block_paths_json_;
}

// ---- keys and matching
// -------------------------------------------------------

std::string HttpConnectionStrategyImpl::NetworkKey(int32_t type,
                                                   const std::string& ssid) {
  switch (type) {
    case util::networkinfo::kNetworkTypeNone:
      return "None";
    case util::networkinfo::kNetworkTypeWifi:
      return "Wifi_" + ssid;
    case util::networkinfo::kNetworkTypeEthernet:
      return "Ethernet";
    // Any type not named above shares the one "Cellular" key, and with it one detect state and one
    // set of degrade states.
    default:
      return "Cellular";
  }
}

std::string HttpConnectionStrategyImpl::CurrentNetworkKeyFromView() {
  const util::networkinfo::NetworkType type = network_->GetActiveNetworkType();
  return NetworkKey(type, type == util::networkinfo::kNetworkTypeWifi
                              ? network_->GetCurrentWifiSsid()
                              : std::string());
}

// Failures are tracked per host and network, so a host degraded on "Wifi_Home" can still use QUIC
// on "Cellular". The key follows current_net_type_ at the time of the call.
std::string HttpConnectionStrategyImpl::DegradeKey(
    const std::string& host) const {
  return host + "_" + current_net_type_;
}

bool HttpConnectionStrategyImpl::MatchHost(const std::string& host,
                                           const std::string& pattern) {
  if (host.empty() || pattern.empty())
    return false;
  if (pattern.find('*') == std::string::npos)
    return host == pattern;
  return MatchHostLabels(SplitLabels(host, '.'), SplitLabels(pattern, '.'));
}

bool HttpConnectionStrategyImpl::MatchPath(const std::string& path,
                                           const std::string& pattern) {
  return MatchPathSegments(SplitLabels(path, '/'), SplitLabels(pattern, '/'));
}

uint64_t HttpConnectionStrategyImpl::NowSeconds() const {
  return static_cast<uint64_t>(clock_ ? clock_() : util::time::GetTimestamp());
}

// ---- decisions
// ---------------------------------------------------------------

bool HttpConnectionStrategyImpl::IsQuicAllowedForHost(const std::string& host,
                                                      bool skip_degrade_check) {
  if (proxy_enable_ || !quic_enable_ || !http3_cache_->IsHostSupportH3(host))
    return false;
  // OnRequestResult skips this test because it must still see results for hosts that are already
  // pre-degraded or degraded.
  if (!skip_degrade_check && GetDegradeState(DegradeKey(host)) != 0)
    return false;
  if (host.empty() || block_hosts_.empty())
    return true;
  const std::vector<std::string_view> labels = SplitLabels(host, '.');
  for (size_t i = 0; i < block_hosts_.size(); ++i) {
    const std::string& pattern = block_hosts_[i];
    if (pattern.empty())
      continue;
    // An empty label list means an exact comparison; otherwise the host, split once before the
    // loop, is matched label by label.
    if (block_host_labels_[i].empty()
            ? host == pattern
            : MatchHostLabels(labels, block_host_labels_[i]))
      return false;
  }
  return true;
}

// An empty path is always allowed. A pattern without any segments, such as "/", blocks only paths
// that have none either, such as "/" itself.
bool HttpConnectionStrategyImpl::IsPathAllowed(const std::string& path) const {
  if (block_paths_.empty() || path.empty())
    return true;
  const std::vector<std::string_view> segments = SplitLabels(path, '/');
  for (const std::vector<std::string_view>& pattern : block_path_segments_) {
    if (MatchPathSegments(segments, pattern))
      return false;
  }
  return true;
}

bool HttpConnectionStrategyImpl::ShouldUseQuic(const std::string& host,
                                               const std::string& path) {
  std::lock_guard<std::mutex> lock(lock_);
  // The network must have passed its check: no check yet, one still running and a failed one all
  // mean no QUIC. The degrade state is looked up for the same current network.
  return IsQuicAllowedForHost(host, false) && IsPathAllowed(path) &&
         GetDetectState(current_net_type_) == kDetectAvailable;
}

// Not a plain read: it fills degrade_states_ from the cache and ends a degradation that has
// outlived its limit.
int32_t HttpConnectionStrategyImpl::GetDegradeState(const std::string& key) {
  // Only a normal state is answered from memory. Other states go through the cache on each call,
  // since their age has to be compared with the current time.
  auto it = degrade_states_.find(key);
  if (it != degrade_states_.end() && it->second == kDegradeNormal)
    return kDegradeNormal;
  const int32_t cached = http3_cache_->GetCachedDegradeState(key);
  if (cached != kDegradeNormal) {
    const uint64_t time =
        static_cast<uint64_t>(http3_cache_->GetCachedDegradeTime(key));
    const uint64_t now = NowSeconds();
    // The first test keeps the unsigned subtraction from wrapping when the clock has moved back;
    // the state is then kept. With the default limit of 86400, a state set at 1000 still holds at
    // 87400 and is lifted at 87401.
    if (now > time &&
        now - time > static_cast<uint64_t>(quic_degrade_max_time_)) {
      QLOG(6) << "beyond max degrade time, host:" << Masked(key)
              << " can be try current:" << now << " degrade:" << time
              << " degrade max time:" << quic_degrade_max_time_;
      SetDegradeState(key, kDegradeNormal);
      return kDegradeNormal;
    }
  }
  degrade_states_[key] = cached;
  return cached;
}

// Writes memory and cache together; updating only the map would let the next GetDegradeState bring
// the old non-normal state back from the cache.
void HttpConnectionStrategyImpl::SetDegradeState(const std::string& key,
                                                 int32_t state) {
  QLOG(6) << "set degrade state host:" << Masked(key) << " state:" << state;
  degrade_states_[key] = state;
  http3_cache_->CacheDegradeState(key, state);
}

// A network without an entry counts as kDetectNone, which is what lets RunConnectivityCheck start
// a check for it.
int32_t HttpConnectionStrategyImpl::GetDetectState(
    const std::string& network_key) const {
  auto it = detect_states_.find(network_key);
  return it == detect_states_.end() ? kDetectNone : it->second;
}

void HttpConnectionStrategyImpl::SetDetectState(const std::string& network_key,
                                                int32_t state) {
  QLOG(6) << "set detect state host:" << Masked(network_key)
          << " state:" << state;
  detect_states_[network_key] = state;
}

// ---- failures and successes -------------------------------------------------

void HttpConnectionStrategyImpl::HandleQuicFail(const std::string& host,
                                                int32_t code) {
  const std::string key = DegradeKey(host);
  const int32_t state = GetDegradeState(key);
  if (state == kDegraded) {
    QLOG(6) << "already degrade host:" << Masked(key);
    return;
  }
  // Further failures during pre-degrade neither count nor restart the timer, so a steady run of
  // errors cannot postpone the decision.
  if (state == kPreDegrade) {
    QLOG(6) << "pre degrade timer running, host:" << Masked(key);
    return;
  }
  // Statuses below 400 are not QUIC failures, apart from the three negative codes; a 204 or 302
  // passes through here without effect.
  if (!(code == -403 || code == -402 || code == -401 || code >= 400))
    return;
  // With the default limit of 2, the first failure only raises the count to 1 and the second
  // starts pre-degrade. The count returns to 0 only on a success, so after a degradation expires,
  // one more failure is enough to start pre-degrade again.
  const uint64_t count = ++fail_counts_[key];
  if (count >= static_cast<uint64_t>(quic_max_fail_times_)) {
    QLOG(4) << "quic host " << Masked(key) << "do downgrade";
    SetDegradeState(key, kPreDegrade);
    StartDecideDegradeTimer(key);
  }
}

// Clears the failure count, disarms the pending decision and lifts the degrade state, for the
// current network only. A timer started for the same host on another network keeps running.
void HttpConnectionStrategyImpl::HandleQuicSuccess(const std::string& host) {
  const std::string key = DegradeKey(host);
  fail_counts_[key] = 0;
  DecideTimer& entry = decide_timers_[key];
  if (entry.timer) {
    // Stopping may come too late for a callback already waiting for lock_. Setting the generation
    // to 0 makes OnDecideTimer drop it instead of degrading a host that has just succeeded.
    entry.timer->Stop();
    entry.generation = 0;
  }
  if (GetDegradeState(key) != kDegradeNormal) {
    QLOG(6) << "host:" << Masked(key) << " recover to quic host";
    SetDegradeState(key, kDegradeNormal);
  }
}

void HttpConnectionStrategyImpl::StartDecideDegradeTimer(
    const std::string& key) {
  DecideTimer& entry = decide_timers_[key];
  if (entry.timer)
    entry.timer->Stop();
  QLOG(6) << "StartDecideDegradeTimer for host:" << Masked(key);
  // Each start gets its own number, which the callback carries along, so a late callback from a
  // replaced timer can be told from the current one.
  const uint64_t generation = next_timer_generation_++;
  // The callback holds only a weak pointer: a pending timer does not keep the strategy alive, and
  // does nothing once it is gone.
  std::weak_ptr<HttpConnectionStrategy> weak = weak_from_this();
  entry.timer = base::threading::CreateTimer(
      LooperThread::MainLooper(),
      [weak, key, generation] {
        if (auto self = std::static_pointer_cast<HttpConnectionStrategyImpl>(
                weak.lock()))
          self->OnDecideTimer(key, generation);
      },
      FROM_HERE);
  entry.generation = generation;
  entry.timer->Start(static_cast<uint64_t>(quic_decide_degrade_interval_),
                     false);
}

void HttpConnectionStrategyImpl::OnDecideTimer(const std::string& key,
                                               uint64_t generation) {
  QLOG(6) << "no successful quic connection for host:" << Masked(key)
          << " after timer interval";
  std::lock_guard<std::mutex> lock(lock_);
  auto it = decide_timers_.find(key);
  // No match means the timer was stopped, replaced or already handled, so the state must stay as
  // it is.
  if (it == decide_timers_.end() || it->second.generation != generation)
    return;
  it->second.generation = 0;
  // The key was captured when the timer started, so the network that saw the failures is degraded
  // even if the device has since moved to another.
  SetDegradeState(key, kDegraded);
}

// ---- operations
// --------------------------------------------------------------

void HttpConnectionStrategyImpl::AltService(const std::string& host,
                                            const std::string& protocol_id,
                                            int32_t /*port*/,
                                            int64_t max_age) {
  // Only the exact identifier "h3" counts; other protocol names are ignored.
  if (protocol_id != "h3")
    return;
  std::lock_guard<std::mutex> lock(lock_);
  // A negative age is raised to 0, as the cast alone would turn it into an enormous lifetime.
  const uint64_t age = max_age < 0 ? 0 : static_cast<uint64_t>(max_age);
  // For a host already known only the lifetime is refreshed; no new check is started.
  if (http3_cache_->IsHostSupportH3(host)) {
    http3_cache_->UpdateHostSupportH3(host, age);
    return;
  }
  QLOG(6) << "find new server supported h3 host:" << host;
  // Must come before the two calls below: IsQuicAllowedForHost asks the cache for this host, and
  // the check does not start while the cache has no HTTP/3 server.
  http3_cache_->UpdateHostSupportH3(host, age);
  if (IsQuicAllowedForHost(host, false))
    StartQuicConnectivityCheck();
}

void HttpConnectionStrategyImpl::OnRequestResult(const std::string& host,
                                                 bool used_quic,
                                                 int32_t status) {
  std::lock_guard<std::mutex> lock(lock_);
  // Passing true ignores the degrade state. Otherwise a QUIC success during pre-degrade would be
  // dropped here and could never stop the timer.
  if (!IsQuicAllowedForHost(host, true))
    return;
  if (status == 200) {
    if (used_quic) {
      HandleQuicSuccess(host);
    } else {
      // A 200 over another protocol shows that the network itself works, so a recent failed check
      // points at QUIC and is worth reporting.
      ReportQuicDetectFail();
      if (quic_enable_upgrade_)
        StartQuicConnectivityCheck();
    }
    return;
  }
  // Errors while the device is offline say nothing about QUIC and are not counted against the
  // host.
  if (used_quic && network_->IsActiveNetworkConnected())
    HandleQuicFail(host, status);
}

// Counts as one failure, because -401 is among the codes HandleQuicFail accepts; a single mark
// does not reach the default limit of 2. Unlike OnRequestResult, it applies neither the block list
// nor the proxy test.
void HttpConnectionStrategyImpl::MarkHttpXResult(const std::string& host,
                                                 bool degraded) {
  if (!degraded)
    return;
  std::lock_guard<std::mutex> lock(lock_);
  QLOG(4) << "httpx connection mark host:" << host << " degraded";
  HandleQuicFail(host, -401);
}

// While the flag is set, ShouldUseQuic refuses QUIC, OnRequestResult ignores results and no new
// check is posted. Degrade and detect states are kept for when it is cleared.
void HttpConnectionStrategyImpl::SetProxyEnable(bool enable) {
  QLOG(6) << "set proxy enable = " << (enable ? "1" : "0");
  std::lock_guard<std::mutex> lock(lock_);
  proxy_enable_ = enable;
}

// ---- connectivity check
// ------------------------------------------------------

void HttpConnectionStrategyImpl::StartQuicConnectivityCheck() {
  // Callers hold lock_, and RunConnectivityCheck takes it itself, so the check has to be posted;
  // calling it directly would deadlock on the non-recursive mutex.
  if (!quic_enable_ || !http3_cache_->HasH3Server() || proxy_enable_)
    return;
  std::shared_ptr<base::threading::Looper> main = LooperThread::MainLooper();
  if (!main)
    return;
  std::weak_ptr<HttpConnectionStrategy> weak = weak_from_this();
  check_task_id_ = main->PostTask(FROM_HERE, [weak] {
    if (auto self =
            std::static_pointer_cast<HttpConnectionStrategyImpl>(weak.lock()))
      self->RunConnectivityCheck();
  });
}

void HttpConnectionStrategyImpl::RunConnectivityCheck() {
  // The connection state is queried before lock_ is taken, so that the query does not hold up
  // requests waiting for a decision.
  if (!network_->IsActiveNetworkConnected()) {
    std::lock_guard<std::mutex> lock(lock_);
    check_task_id_ = 0;
    return;
  }
  std::lock_guard<std::mutex> lock(lock_);
  check_task_id_ = 0;
  // One check per network: a network with a verdict, or with a check in progress, is left alone.
  // If several tasks were posted, the first one marks the network and the rest return here.
  if (GetDetectState(current_net_type_) != kDetectNone)
    return;
  if (quic_detect_url_.empty())
    return;
  QLOG(6) << "start quic connectivity check:" << Masked(current_net_type_);
  // Set before Check is called, because OnCheckComplete accepts a result only while the current
  // network is in this state.
  SetDetectState(current_net_type_, kDetectChecking);
  checker_->Check(quic_detect_url_);
}

void HttpConnectionStrategyImpl::OnCheckComplete(
    bool success,
    const Http3CheckResult& result) {
  std::lock_guard<std::mutex> lock(lock_);
  QLOG(6) << "OnCheckComplete:" << Masked(current_net_type_)
          << " success:" << (success ? "1" : "0");
  // The result does not belong to a check running on the current network. All verdicts are
  // dropped, not just this one, so each network counts as unchecked until a later trigger starts a
  // new check.
  if (GetDetectState(current_net_type_) != kDetectChecking) {
    QLOG(6) << "invalid detect result, reset";
    detect_states_.clear();
    return;
  }
  QLOG(6) << "valid detect result";
  SetDetectState(current_net_type_,
                 success ? kDetectAvailable : kDetectUnavailable);
  LogDetectedNetworkTypes();
  // The failure is only kept here. It is reported once a request succeeds without QUIC soon
  // afterwards, and discarded if the network changes first.
  if (!success) {
    pending_detect_fail_ = std::make_shared<PendingDetectFail>();
    pending_detect_fail_->time = NowSeconds();
    pending_detect_fail_->result = result;
  }
}

void HttpConnectionStrategyImpl::LogDetectedNetworkTypes() {
  if (detect_states_.empty()) {
    QLOG(6) << "current detected result is empty";
    return;
  }
  std::string text;
  for (const auto& [key, state] : detect_states_)
    text += Masked(key) + " detect state is :" + std::to_string(state) + "||";
  QLOG(6) << "current detected state:" << text;
}

void HttpConnectionStrategyImpl::ReportQuicDetectFail() {
  if (!pending_detect_fail_)
    return;
  // Moving the pointer out empties the member, so a failure is reported at most once, and one that
  // is too old is dropped for good.
  const std::shared_ptr<PendingDetectFail> pending =
      std::move(pending_detect_fail_);
  const uint64_t now = NowSeconds();
  // The first comparison covers a clock that moved back, where the unsigned difference would wrap.
  if (now < pending->time ||
      now - pending->time >= kDetectFailReportWindowSeconds)
    return;
  QLOG(6) << "report quic detect fail, net:" << Masked(current_net_type_)
          << " status:" << pending->result.status
          << " conn:" << pending->result.conn;
  utils::ReportQualityEvent(
      kDetectErrorEvent,
      {{"MV501",
        std::to_string(static_cast<int32_t>(network_->GetActiveNetworkType()))},
       {"MV502", std::to_string(pending->result.status)},
       {"MV503", std::to_string(pending->result.conn)}});
}

void HttpConnectionStrategyImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  // Read outside the lock: the Wi-Fi name is a query to the kernel.
  const int32_t type = info ? info->GetNetworkType() : 0;
  const bool connected = info && info->IsConnected();
  const std::string key =
      NetworkKey(type, type == util::networkinfo::kNetworkTypeWifi
                           ? network_->GetCurrentWifiSsid()
                           : std::string());
  std::lock_guard<std::mutex> lock(lock_);
  QLOG(6) << "before change:" << Masked(current_net_type_);
  // A failed check belongs to the network it ran on and must not be reported with the type of the
  // new one.
  pending_detect_fail_.reset();
  if (GetDetectState(current_net_type_) == kDetectChecking) {
    QLOG(6) << "connectivity changed, mark " << Masked(current_net_type_)
            << " to detect state none";
    // Done while current_net_type_ still names the old network. If "Wifi_Home" were left in the
    // checking state, no check would ever start there again after returning from "Cellular".
    // Finished verdicts are kept and reused.
    SetDetectState(current_net_type_, kDetectNone);
    QLOG(6) << "cancel connectivity checker";
    checker_->Cancel();
  }
  current_net_type_ = key;
  QLOG(6) << "net changed, current_net_type_:" << Masked(key)
          << ",is_connect:" << (connected ? "1" : "0");
  QLOG(6) << "start quic check when connectivity changed";
  StartQuicConnectivityCheck();
}

// Applies one changed setting and mirrors it into store_ for later starts. New limits and
// intervals take effect at the next failure, lookup or timer start; a decision timer already
// running keeps its old interval.
void HttpConnectionStrategyImpl::OnConfigChanged(const std::string& key) {
  NetworkConfigReader* config = QueryNetworkConfigReader();
  if (!config)
    return;
  std::lock_guard<std::mutex> lock(lock_);
  if (key == kEnableKey) {
    quic_enable_ = config->GetBool(key, false);
    if (store_)
      store_->SetBool(key, quic_enable_);
    QLOG(6) << "start quic connectivity check when config changed, quic "
               "enable:"
            << (quic_enable_ ? "1" : "0");
    // Does nothing when the setting was switched off, since the enable flag is tested first.
    StartQuicConnectivityCheck();
  } else if (key == kBlockHostsKey) {
    block_hosts_json_ = config->GetString(key, "[]");
    if (store_)
      store_->SetString(key, block_hosts_json_);
    // Needed right after the JSON changes, as matching uses only the parsed lists.
    UpdateBlockHosts();
  } else if (key == kEnableUpgradeKey) {
    quic_enable_upgrade_ = config->GetBool(key, false);
    if (store_)
      store_->SetBool(key, quic_enable_upgrade_);
    QLOG(6) << "quic enable upgrade:" << (quic_enable_upgrade_ ? "1" : "0");
  } else if (key == kMaxFailTimesKey) {
    quic_max_fail_times_ = config->GetInt64(key, 2);
    if (store_)
      store_->SetInt64(key, quic_max_fail_times_);
    QLOG(6) << "quic max fail times:" << quic_max_fail_times_;
  } else if (key == kDecideIntervalKey) {
    quic_decide_degrade_interval_ = config->GetInt64(key, 30000);
    if (store_)
      store_->SetInt64(key, quic_decide_degrade_interval_);
    QLOG(6) << "quic decide degrade interval:" << quic_decide_degrade_interval_;
  } else if (key == kDetectUrlKey) {
    quic_detect_url_ = config->GetString(key, DefaultDetectUrl());
    if (store_)
      store_->SetString(key, quic_detect_url_);
    QLOG(6) << "quic detect url:" << quic_detect_url_;
  } else if (key == kDegradeMaxTimeKey) {
    quic_degrade_max_time_ = config->GetInt64(key, 86400);
    if (store_)
      store_->SetInt64(key, quic_degrade_max_time_);
    QLOG(6) << "quic degrade max_time:" << quic_degrade_max_time_;
  } else if (key == kBlockPathsKey) {
    block_paths_json_ = config->GetString(key, "[]");
    if (store_)
      store_->SetString(key, block_paths_json_);
    UpdateBlockPaths();
  }
}

// ---- diagnostics
// -------------------------------------------------------------

int32_t HttpConnectionStrategyImpl::DetectStateOf(
    const std::string& network_key) {
  std::lock_guard<std::mutex> lock(lock_);
  return GetDetectState(network_key);
}

// Answers for the current network, and like any GetDegradeState call it may lift an expired
// degradation.
int32_t HttpConnectionStrategyImpl::DegradeStateOf(const std::string& host) {
  std::lock_guard<std::mutex> lock(lock_);
  return GetDegradeState(DegradeKey(host));
}

std::string HttpConnectionStrategyImpl::CurrentNetworkKey() {
  std::lock_guard<std::mutex> lock(lock_);
  return current_net_type_;
}

}  // namespace kevda::net
