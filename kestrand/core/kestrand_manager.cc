/*
 * Guards the calls a client makes on the core and owns the thread of the periodic pull. Init
 * builds the core; later calls go to it, or are answered here while kestrand_ is null. A pull
 * passes through StartPull, which lists a listener that leaves again with its outcome, and the
 * schedule thread uses the same path. Changes come back from the core through the On... methods,
 * and Relay hands them on. schedule_mutex_ guards the schedule's state and listener_mutex_ the
 * listener lists; neither is held while the core or a listener is called.
 */
#include "kestrand/core/kestrand_manager.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace kestrand {
namespace {

// Takes out each entry that points to the same object: [a, b, a] without a becomes [b], and an
// absent item changes nothing. The caller holds listener_mutex_ exclusively.
template <typename T>
void EraseAll(std::vector<std::shared_ptr<T>>& list,
              const std::shared_ptr<T>& item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Caps the deadline at the clock's maximum. The interval is compared with the room that is left,
// because adding first could overflow the time point.
std::chrono::steady_clock::time_point DeadlineAfter(
    std::chrono::milliseconds interval) {
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  return interval >= room ? std::chrono::steady_clock::time_point::max()
                          : now + interval;
}

// The first missing component's text, or null.
const char* MissingComponent(const KestrandComponents& components) {
  // The order decides which text is logged when several components are missing. logImpl is not
  // checked, since Init fills it in beforehand.
  if (!components.networkImpl)
    return "networkImpl not injected! Please inject a networkImpl before use.";
  if (!components.rsaImpl)
    return "rsaImpl not injected! Please inject a rsaImpl before use.";
  if (!components.aesImpl)
    return "aesImpl not injected! Please inject a aesImpl before use.";
  if (!components.kvFactoryImpl) {
    return "kvFactoryImpl not injected! Please inject a kvFactoryImpl before "
           "use.";
  }
  return nullptr;
}

}  // namespace

KestrandManager::KestrandManager() = default;

KestrandManager::~KestrandManager() {
  // The thread ends before anything is torn down, because its loop reads kestrand_ and adds to the
  // listener lists.
  StopScheduleThread();
  if (schedule_thread_) {
    // Only when the last owner let go inside a pull of the schedule thread
    // itself: that thread cannot wait for its own end, and a joinable thread
    // may not be destroyed.
    KS_ERROR("manager destroyed on its own schedule thread");
    schedule_thread_->detach();
  }
  if (kestrand_) {
    {
      // The lock ends with this block, before the calls into the core, so a notification relayed
      // during them can still take listener_mutex_. A pull that ends from here on finds its weak
      // owner expired: its callback runs, but it leaves the lists alone.
      std::unique_lock lock(listener_mutex_);
      full_listeners_.clear();
      batch_listeners_.clear();
      single_listeners_.clear();
      change_listeners_.clear();
    }
    // The core was given a bare pointer to this object, so it has to be withdrawn before the
    // object goes.
    kestrand_->RemoveDataChangeListener(this);
    kestrand_->Destroy();
    kestrand_.reset();
  }
  default_log_.reset();
}

bool KestrandManager::Init(const std::string& data_directory,
                           const KestrandSettingParams& params,
                           const KestrandComponents& components) {
  // A copy, so that a default log can be filled in without changing the caller's components.
  KestrandComponents copy = components;
  if (!copy.logImpl) {
    default_log_ = std::make_shared<LogImpl>();
    copy.logImpl = default_log_;
  }
  SetKestrandLog(components.logImpl);
  KS_INFO(
      "app_id=%s, system_id=%d, logic_environment=%s, platform=%d, "
      "language=%s, sdk_version=%s, user_id=%s, app_version=%s, "
      "os_version=%s, bundle_id=%s",
      params.app_id.c_str(), params.system_id, params.logic_environment.c_str(),
      params.platform, params.language.c_str(), params.sdk_version.c_str(),
      MaskForLog(params.user_id).c_str(), params.app_version.c_str(),
      params.os_version.c_str(), params.bundle_id.c_str());
  // int64_t is long on some platforms and long long on others; the cast fits %lld on both.
  for (int64_t scene_id : params.tab_setting.scene_ids)
    KS_INFO("sceneId=%lld", static_cast<long long>(scene_id));
  KS_INFO("configType=%d, tab_sdk_version=%s\n", params.tab_setting.config_type,
          params.tab_setting.tab_sdk_version.c_str());
  for (const auto& [key, value] : params.tab_setting.model_params)
    KS_INFO("Model Params key=%s, value=%s\n", key.c_str(), value.c_str());
  for (const auto& [key, value] : params.tab_setting.extra_params)
    KS_INFO("Extra Params key=%s, value=%s\n", key.c_str(), value.c_str());
  // A client without its components answers false; nothing leaves it as an
  // exception.
  if (const char* missing = MissingComponent(copy)) {
    KS_ERROR("%s", missing);
    return false;
  }
  KS_INFO("db_root_path = %s", data_directory.c_str());
  std::shared_ptr<Kestrand> core = Kestrand::Create(params, copy);
  // Set before the core's Init, and kept when that Init fails: later calls then still reach the
  // core. A missing component returns earlier and leaves kestrand_ as it was.
  kestrand_ = core;
  const bool ok = core->Init();
  if (ok) {
    // Registered only after a successful Init, so changes the core reports while it initialises
    // are not relayed.
    core->AddDataChangeListener(this);
    KS_INFO("KestrandService init success");
  } else {
    KS_ERROR("KestrandService init fail");
  }
  // The flags are bits: 1 pulls now, 2 starts the schedule, 3 does both. The schedule waits a
  // whole interval before its first pull, so flag 2 alone brings no data at the start. Both are
  // looked at even when the core's Init failed.
  if (params.init_flags & kInitScheduleFlag)
    StartScheduleThread(params.update_interval);
  if (params.init_flags & kInitPullFlag)
    RequestFullRemoteData(kFullPullAtInit, params.custom_properties, nullptr);
  return ok;
}

std::shared_ptr<KestrandData> KestrandManager::GetKestrandDataByKey(
    const std::string& key) {
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    return nullptr;
  }
  return kestrand_->GetKestrandDataByKey(key);
}

void KestrandManager::GetKestrandDataByKey(const std::string& key,
                                           ItemCallback callback) {
  // Without a core the callback runs at once, on the caller's thread and before this call returns,
  // so a caller must not hold a lock that its callback needs. GetKestrandAllDataMap and StartPull
  // answer the same way.
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    if (callback)
      callback(kCodeNoCore, nullptr);
    return;
  }
  kestrand_->GetKestrandDataByKey(key, std::move(callback));
}

bool KestrandManager::RemoveKestrandDataByKey(const std::string& key) {
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    return false;
  }
  return kestrand_->RemoveKestrandDataByKey(key);
}

bool KestrandManager::GetKestrandAllDataMap(MapCallback callback) {
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    if (callback)
      callback(kCodeNoCore, DataMap());
    return false;
  }
  return kestrand_->GetKestrandAllDataMap(std::move(callback));
}

DataMap KestrandManager::SyncGetKestrandAllDataMap() {
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    return {};
  }
  return kestrand_->SyncGetKestrandAllDataMap();
}

void KestrandManager::RequestFullRemoteData(const Params& params,
                                            PullCallback callback) {
  RequestFullRemoteData(kFullPullByClient, params, std::move(callback));
}

// Each pull's listener joins its list before the request: an answer may come
// before the call returns, and the listener then leaves the list at once.
template <typename Listener, typename Interface, typename Start>
bool KestrandManager::StartPull(
    std::vector<std::shared_ptr<Interface>>& listeners,
    const char* name,
    PullCallback callback,
    const Start& start) {
  // No listener is made in this case, so PendingPulls does not change.
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    if (callback)
      callback(kCodeNoCore, 0, DataList());
    return false;
  }
  // The listener refers to the manager weakly: the manager's list owns the listener, and a strong
  // reference back would keep both alive for as long as the pull is pending. weak_from_this is
  // empty unless a shared_ptr owns the manager, and the listener could then not remove itself.
  std::shared_ptr<Interface> listener =
      std::make_shared<Listener>(weak_from_this(), std::move(callback));
  {
    // Held for the insertion only. An outcome delivered inside start() removes the listener
    // through the same mutex, which is not recursive, so holding it across the call would
    // deadlock.
    std::unique_lock lock(listener_mutex_);
    listeners.push_back(listener);
  }
  if (start(listener))
    return true;
  KS_ERROR("%s fail", name);
  // The core refused the pull, so the listener is taken out again; if it has already left by
  // itself, nothing is found.
  std::unique_lock lock(listener_mutex_);
  EraseAll<Interface>(listeners, listener);
  return false;
}

void KestrandManager::RequestFullRemoteData(int32_t pull_type,
                                            const Params& params,
                                            PullCallback callback) {
  // The callback may run before the request returns and may change the object params refers to.
  // The copy gives the request and SetCustomProperties the same values.
  const Params copy = params;
  // The lambda may capture by reference because StartPull calls it before returning and does not
  // keep it.
  const bool started = StartPull<KestrandRequestFullListener>(
      full_listeners_, "RequestFullRemoteData", std::move(callback),
      [&](const std::shared_ptr<IRequestFullResultListener>& listener) {
        return kestrand_->RequestFullRemoteData(pull_type, copy, listener);
      });
  // Pulls of type 0 and 4 bring the client's own parameters, which later periodic pulls reuse. A
  // periodic pull got its parameters from the core, and writing them back could overwrite newer
  // ones. A pull that did not start leaves the stored ones unchanged.
  if (started &&
      (pull_type == kFullPullAtInit || pull_type == kFullPullByClient))
    kestrand_->SetCustomProperties(copy);
}

void KestrandManager::RequestBatchRemoteDataByScene(
    const std::vector<int64_t>& scene_ids,
    const Params& params,
    PullCallback callback) {
  // Batch and key pulls do not store their parameters, so the periodic pull keeps using those of
  // the last full pull.
  StartPull<KestrandRequestBatchListener>(
      batch_listeners_, "RequestBatchRemoteDataByScene", std::move(callback),
      [&](const std::shared_ptr<IRequestBatchResultListener>& listener) {
        return kestrand_->RequestBatchRemoteDataByScene(scene_ids, params,
                                                        listener);
      });
}

void KestrandManager::RequestRemoteDataByKeys(
    const std::vector<std::string>& keys,
    const Params& params,
    PullCallback callback) {
  StartPull<KestrandRequestSingleListener>(
      single_listeners_, "RequestRemoteDataByKeys", std::move(callback),
      [&](const std::shared_ptr<IRequestSingleResultListener>& listener) {
        return kestrand_->RequestRemoteDataByKeys(keys, params, listener);
      });
}

void KestrandManager::clearAllCache() {
  if (!kestrand_) {
    KS_ERROR("kestrand_ is null");
    return;
  }
  kestrand_->clearAllCache();
}

void KestrandManager::AddDataChangeListener(
    std::shared_ptr<IDataChangeListener> listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  change_listeners_.push_back(std::move(listener));
}

void KestrandManager::RemoveDataChangeListener(
    const std::shared_ptr<IDataChangeListener>& listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  EraseAll(change_listeners_, listener);
}

// Goes straight to the core and is not kept here: a listener added before Init has made a core is
// dropped without a log line.
void KestrandManager::AddLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (kestrand_)
    kestrand_->AddLocalDataInitListener(std::move(listener));
}

void KestrandManager::RemoveLocalDataInitListener(
    std::shared_ptr<ILocalDataInitListener> listener) {
  if (kestrand_)
    kestrand_->RemoveLocalDataInitListener(std::move(listener));
}

// Without a core, this and the other Switch methods return false and do not run the callback; the
// return value is the only sign.
bool KestrandManager::SwitchUserId(const std::string& user_id,
                                   ResultCallback callback) {
  return kestrand_ && kestrand_->SwitchUserId(user_id, std::move(callback));
}

bool KestrandManager::SwitchDeviceId(const std::string& device_id,
                                     ResultCallback callback) {
  return kestrand_ && kestrand_->SwitchDeviceId(device_id, std::move(callback));
}

bool KestrandManager::SwitchEnvironment(const std::string& environment,
                                        ResultCallback callback) {
  return kestrand_ &&
         kestrand_->SwitchEnvironment(environment, std::move(callback));
}

bool KestrandManager::SwitchHostEnvironment(int32_t host_environment,
                                            ResultCallback callback) {
  return kestrand_ && kestrand_->SwitchHostEnvironment(host_environment,
                                                       std::move(callback));
}

void KestrandManager::SetTabConfig(const KestrandTabConfig& tab_config) {
  if (kestrand_)
    kestrand_->SetTabConfig(tab_config);
}

// The core gets the value as given, while the thread applies the floor: for 10 the core is told 10
// and the pulls come every 60 s. The thread starts even if none ran before.
void KestrandManager::SetUpdateInterval(int32_t seconds) {
  if (kestrand_)
    kestrand_->SetUpdateInterval(seconds);
  StartScheduleThread(seconds);
}

void KestrandManager::RemoveFullListener(
    const std::shared_ptr<IRequestFullResultListener>& listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  EraseAll(full_listeners_, listener);
}

void KestrandManager::RemoveBatchListener(
    const std::shared_ptr<IRequestBatchResultListener>& listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  EraseAll(batch_listeners_, listener);
}

void KestrandManager::RemoveSingleListener(
    const std::shared_ptr<IRequestSingleResultListener>& listener) {
  if (!listener)
    return;
  std::unique_lock lock(listener_mutex_);
  EraseAll(single_listeners_, listener);
}

// Ends in one of three ways: the calling schedule thread keeps its loop with the new interval, a
// new thread replaces the old one, or a thread that another caller started in between takes the
// interval over.
void KestrandManager::StartScheduleThread(int32_t seconds) {
  std::chrono::milliseconds interval = std::chrono::seconds(seconds);
  {
    std::lock_guard lock(schedule_mutex_);
    // A period of zero or less would pull without pause.
    if (interval < schedule_floor_) {
      KS_WARN("update interval %d s raised to %lld ms", seconds,
              static_cast<long long>(schedule_floor_.count()));
      interval = schedule_floor_;
    }
    if (schedule_thread_ &&
        schedule_thread_->get_id() == std::this_thread::get_id()) {
      // Restarted from its own pull: a thread cannot wait for itself to end,
      // so the running loop takes the new interval over.
      HandOverLocked(interval);
      return;
    }
  }
  // Called without schedule_mutex_, which StopScheduleThread takes itself. The gap this leaves is
  // why schedule_thread_ is tested again below.
  StopScheduleThread();
  {
    std::lock_guard lock(schedule_mutex_);
    if (schedule_thread_) {
      // Another caller started one meanwhile: it takes this interval too.
      HandOverLocked(interval);
    } else {
      // The stop before may have left stop_ true, and a new loop would then end at once. The new
      // thread waits at schedule_mutex_ until this block is left, so it sees both values.
      stop_ = false;
      schedule_interval_ = interval;
      schedule_thread_ =
          std::make_unique<std::thread>([this] { ScheduleLoop(); });
    }
  }
  // Matters for a loop that is waiting after a hand-over. A loop that handed over to itself above
  // needs no wake-up, as it reads the interval after its pull.
  schedule_wakeup_.notify_all();
}

// The caller holds schedule_mutex_. Clearing stop_ also cancels an earlier stop from the same
// pull: stop followed by start in one callback keeps the loop running.
void KestrandManager::HandOverLocked(std::chrono::milliseconds interval) {
  stop_ = false;
  schedule_interval_ = interval;
  ++schedule_handovers_;
}

void KestrandManager::StopScheduleThread() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(schedule_mutex_);
    if (!schedule_thread_)
      return;
    stop_ = true;
    // Stopped from its own pull: the loop ends when the pull returns; the
    // thread stays here to be joined by the next start or the destructor.
    if (schedule_thread_->get_id() == std::this_thread::get_id())
      return;
    // Moved out under the lock, so of two callers only one joins and the other finds null. The
    // join itself needs the lock free, because the loop must take it again to leave its wait and
    // see stop_.
    thread = std::move(schedule_thread_);
  }
  schedule_wakeup_.notify_all();
  thread->join();
}

// Empty while a pull runs and after the loop has ended, so a value means the thread is waiting.
std::optional<std::chrono::steady_clock::time_point>
KestrandManager::NextScheduledPull() {
  std::lock_guard lock(schedule_mutex_);
  return next_pull_;
}

// Holds schedule_mutex_ except during the wait and the pull. Linux limits thread names to 15
// characters and refuses longer ones; this one has 11.
void KestrandManager::ScheduleLoop() {
  // Named so that a schedule loop left running is easy to see.
  pthread_setname_np(pthread_self(), kScheduleThreadName);
  std::unique_lock lock(schedule_mutex_);
  while (!stop_) {
    // Count and interval are read under one lock, so a hand-over made during the last pull is
    // already in the interval, and only a later one ends the wait early.
    const uint64_t handovers = schedule_handovers_;
    // Counted from now, not from the previous deadline: with 60 s and a pull call that takes 5 s,
    // pulls start 65 s apart and missed ones are not made up.
    const auto deadline = DeadlineAfter(schedule_interval_);
    next_pull_ = deadline;
    // A hand-over wakes the wait: the next pull comes at the new interval.
    if (schedule_wakeup_.wait_until(lock, deadline, [&] {
          return stop_ || schedule_handovers_ != handovers;
        })) {
      continue;
    }
    next_pull_.reset();
    // The wall clock serves the log line only; the waiting uses the steady clock, which a changed
    // system time does not move.
    const auto now = std::chrono::system_clock::now();
    KS_INFO(
        "schedule pull timestamp:%lld",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(
                                   now.time_since_epoch())
                                   .count()));
    // The pull runs without the lock, so that its callbacks may restart or
    // stop the schedule; the flag is read again under the lock afterwards.
    std::function<void()> hook = before_scheduled_pull_;
    lock.unlock();
    if (hook)
      hook();
    // With no core this round is skipped and the schedule goes on.
    std::shared_ptr<IKestrand> core = kestrand_;
    if (core)
      RequestFullRemoteData(kFullPullPeriodic, core->GetCustomProperties(),
                            nullptr);
    lock.lock();
  }
  next_pull_.reset();
}

size_t KestrandManager::PendingPulls() {
  std::shared_lock lock(listener_mutex_);
  return full_listeners_.size() + batch_listeners_.size() +
         single_listeners_.size();
}

std::vector<std::shared_ptr<IDataChangeListener>>
KestrandManager::ChangeListeners() {
  // Returns a copy, so listeners are called without the lock and may add or remove listeners
  // themselves. One removed during a relay can still get that notification, and one added gets the
  // next.
  std::shared_lock lock(listener_mutex_);
  return change_listeners_;
}

template <typename Call>
void KestrandManager::Relay(const char* name, const Call& call) {
  for (const std::shared_ptr<IDataChangeListener>& listener :
       ChangeListeners()) {
    if (!listener)
      continue;
    // Caught for each listener separately, so one that throws neither keeps the rest from being
    // called nor lets its exception reach the core.
    try {
      call(*listener);
    } catch (const std::exception& error) {
      KS_ERROR("Exception in %s: %s", name, error.what());
    } catch (...) {
      KS_ERROR("Unknown exception in %s", name);
    }
  }
}

// Key and value are passed on without a move, since the next listener needs them too; each one
// receives its own copies.
void KestrandManager::OnDataAdd(std::string key, KestrandData value) {
  Relay("OnDataAdd",
        [&](IDataChangeListener& listener) { listener.OnDataAdd(key, value); });
}

void KestrandManager::OnDataChange(std::string key,
                                   KestrandData old_value,
                                   KestrandData new_value) {
  Relay("OnDataChange", [&](IDataChangeListener& listener) {
    listener.OnDataChange(key, old_value, new_value);
  });
}

void KestrandManager::OnDataDelete(std::string key) {
  Relay("OnDataDelete",
        [&](IDataChangeListener& listener) { listener.OnDataDelete(key); });
}

void KestrandManager::OnBizDataUpdate(const std::string& biz_data) {
  Relay("OnBizDataUpdate", [&](IDataChangeListener& listener) {
    listener.OnBizDataUpdate(biz_data);
  });
}

void KestrandManager::OnAllDataUpdated() {
  Relay("OnAllDataUpdated",
        [](IDataChangeListener& listener) { listener.OnAllDataUpdated(); });
}

}  // namespace kestrand
