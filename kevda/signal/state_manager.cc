#include "kevda/signal/state_manager.h"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>

#include "base/log/log_writer.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "base/threading/timer.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/signal/signal_service_impl.h"
#include "kevda/util/scope_singleton_cell.h"

namespace kevda::signal {

namespace {

constexpr char kDisconnectTask[] = "disconnect";
constexpr uint64_t kRetryCeilingMs = 60000;
constexpr uint64_t kFrozenReconnectMs = 600;

base::ScopeSingletonContext g_manager_cell;

void ReleaseManager(void* cell) {
  delete TakeScopeSingleton<StateManagerImpl>(
      *static_cast<base::ScopeSingletonContext*>(cell));
}

}  // namespace

StateManagerImpl* StateManagerImpl::GetInstance() {
  return ScopeSingletonOf<StateManagerImpl>(
      g_manager_cell, &ReleaseManager, [] { return new StateManagerImpl(); });
}

void StateManagerImpl::Destroy() {
  ReleaseManager(&g_manager_cell);
}

StateManagerImpl::StateManagerImpl() {
  if (SignalService* service = QuerySignalService())
    service->AddListener(this);
  // Kept, so that the registration can be removed however late this
  // manager ends (lookups answer null once shut-down has begun).
  task_service_ =
      QueryService(kCoreServiceCategory, ServiceKeyOf<TaskService>::kId);
  if (auto* tasks = dynamic_cast<TaskRouter*>(task_service_.get()))
    tasks->AddTaskListener(kDisconnectTask, this);
  util::applifecycle::AddAppLifecycleListener(this);
  util::networkinfo::AddNetworkListener(this);
}

StateManagerImpl::~StateManagerImpl() {
  if (SignalService* service = QuerySignalService())
    service->RemoveListener(this);
  // The task service keeps a registration until it is removed by name; left
  // in place it would deliver the next "disconnect" to this freed object.
  if (auto* tasks = dynamic_cast<TaskRouter*>(task_service_.get()))
    tasks->RemoveTaskListener(kDisconnectTask);
  task_service_.reset();
  util::applifecycle::RemoveAppLifecycleListener(this);
  util::networkinfo::RemoveNetworkListener(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reconnect_timer_)
    reconnect_timer_->Stop();
  reconnect_timer_.reset();
  if (healthy_timer_)
    healthy_timer_->Stop();
  healthy_timer_.reset();
}

uint64_t StateManagerImpl::GenRetryTime() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (retry_prev_ms_ == 0) {
    retry_prev_ms_ = 1000;
  } else {
    const uint64_t next = retry_base_ms_ + retry_prev_ms_;
    retry_prev_ms_ = retry_base_ms_;
    retry_base_ms_ = next;
  }
  if (retry_base_ms_ > kRetryCeilingMs)
    retry_base_ms_ = std::max(max_retry_base_ms_, kRetryCeilingMs);
  const uint64_t random = GenRandomInterval();
  KLOG(6) << "[Signal] reconnect retry time:" << random + retry_base_ms_
          << ",random_interval = " << random;
  return retry_base_ms_ + random;
}

uint64_t StateManagerImpl::GenRandomInterval() {
  const double mean = static_cast<double>(random_interval_max_ms_) / 2000.0;
  std::random_device source;
  std::mt19937 generator(source());
  std::normal_distribution<double> normal(mean, random_sigma_);
  const double ms = std::floor(normal(generator) * 1000.0);
  if (ms >= 0 && ms <= static_cast<double>(random_interval_max_ms_))
    return static_cast<uint64_t>(ms);
  return random_interval_max_ms_;
}

void StateManagerImpl::StartReconnectTimer(uint64_t delay_ms) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  KLOG(6) << "[Signal] start reconnect timer";
  if (!reconnect_timer_) {
    reconnect_timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [this] { OnReconnectTimer(); }, FROM_HERE);
  }
  KLOG(6) << "[Signal] start timer";
  reconnect_timer_->Start(delay_ms ? delay_ms : GenRetryTime(), false);
}

void StateManagerImpl::StopReconnectTimer() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reconnect_timer_) {
    KLOG(6) << "[Signal] stop reconnect timer";
    reconnect_timer_->Stop();
  }
}

void StateManagerImpl::ResetBackOff() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  retry_base_ms_ = 0;
  retry_prev_ms_ = 0;
}

void StateManagerImpl::StartHealthyWatch() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!healthy_timer_) {
    healthy_timer_ = base::threading::CreateTimer(
        base::threading::LooperThread::MainLooper(),
        [this] {
          KLOG(6) << "[Signal] connection held, reset the back-off";
          ResetBackOff();
        },
        FROM_HERE);
  }
  healthy_timer_->Start(kHealthyConnectionMs, false);
}

void StateManagerImpl::StopHealthyWatch() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (healthy_timer_)
    healthy_timer_->Stop();
}

void StateManagerImpl::OnReconnectTimer() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ++reconnect_timer_fired_;
  }
  // Reconnect reaches the service, whose lock is taken before this one
  // when the service calls in; so it is called with this one released.
  if (IsNetworkConnected()) {
    KLOG(6) << "[Signal] start reconnect ";
    Reconnect();
    return;
  }
  KLOG(6) << "[Signal] network not ok, do not retry now and restart timer";
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (reconnect_timer_)
    reconnect_timer_->Start(GenRetryTime(), false);
}

bool StateManagerImpl::IsNetworkConnected() {
  auto info = util::networkinfo::GetActiveNetworkInfo();
  const bool connected = info && info->IsConnected();
  KLOG(6) << "[Signal] network connected:" << (connected ? "1" : "0");
  return connected;
}

void StateManagerImpl::SetReconnectState(int32_t state) {
  KLOG(6) << "[Signal] reconnect state from " << reconnect_state_ << " to "
          << state;
  reconnect_state_ = state;
}

bool StateManagerImpl::ShouldReconnectCode(int32_t error) {
  switch (error) {
    case 400:
    case 401:
    case 409:
    case 411:
    case 412:
    case 413:
    case 417:
    case 418:
    case 419:
    case 50400:
    case 50503:
    case 51002:
    case 90001:
    case 90003:
      return true;
    default:
      return error >= 501 && error <= 698;
  }
}

bool StateManagerImpl::ShouldReconnect(int32_t error) {
  if (ShouldReconnectCode(error))
    return true;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    reconnect_state_ = kReconnectStopped;
  }
  KLOG(6) << "[Signal] start reconnect timer only offline cause by network";
  return false;
}

void StateManagerImpl::Reconnect() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (reconnect_state_ != kReconnectAllowed) {
      KLOG(6) << "[Signal]  reconnect_state_:" << reconnect_state_
              << ", skip reconnect";
      return;
    }
  }
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->Reconnect();
}

void StateManagerImpl::OnSignalStateChanged(SignalState state,
                                            SignalState last_state,
                                            SignalError error) {
  KLOG(6) << "[Signal]  new_state:" << state << ", last_state" << last_state;
  if (state == kConnecting) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (suspended_) {
      SetReconnectState(kReconnectHeld);
      if (SignalServiceImpl* service = QuerySignalServiceImpl())
        service->Disconnect(kReasonQuiet);
    } else {
      SetReconnectState(kReconnectAllowed);
    }
  }
  if (state != kConnected)
    StopHealthyWatch();
  if (state == kDisconnected) {
    if (ShouldReconnect(error)) {
      StartReconnectTimer(0);
    } else {
      StopReconnectTimer();
      ResetBackOff();
    }
  } else if (state == kConnected) {
    // Authenticated is not yet healthy: a peer that lets every connection
    // in and breaks it at once would otherwise be tried again about once a
    // second for ever. The back-off goes back to its start only once a
    // connection has held for a while.
    StopReconnectTimer();
    StartHealthyWatch();
  }
}

void StateManagerImpl::OnConnectivityChanged(
    util::networkinfo::INetworkInfo* info) {
  SignalServiceImpl* service = QuerySignalServiceImpl();
  if (!service) {
    KLOG(1) << "[Signal] no signal service";
    return;
  }
  const bool connected = info && info->IsConnected();
  const int32_t kind = service->GetProtocolType();
  KLOG(6) << "[Signal] network change, connected:" << (connected ? "1" : "0")
          << ", type:" << kind << ", state:" << service->GetState();
  if (kind == 3) {
    KLOG(6) << "[Signal] network change, tcp should disconnect ";
    service->Disconnect(kReasonNotify);
  }
  if (connected && service->GetState() == kDisconnected) {
    KLOG(6) << "[Signal] network change, start reconnect timer";
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A network that came back is tried soon, whatever the last peer did.
    StopReconnectTimer();
    ResetBackOff();
    StartReconnectTimer(0);
  }
}

void StateManagerImpl::OnPause() {
  KLOG(6) << "[Signal] pause";
}

void StateManagerImpl::OnResume(uint64_t frozen_ms) {
  KLOG(6) << "[Signal] resume frozen millis:" << frozen_ms;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    suspended_ = false;
    if (reconnect_state_ != kReconnectStopped)
      SetReconnectState(kReconnectAllowed);
  }
  if (frozen_ms > kFrozenReconnectMs) {
    if (SignalServiceImpl* service = QuerySignalServiceImpl())
      service->Disconnect(kReasonQuiet);
  }
  Reconnect();
}

void StateManagerImpl::OnSuspend() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    suspended_ = true;
    if (reconnect_state_ == kReconnectAllowed)
      SetReconnectState(kReconnectHeld);
  }
  char address[32];
  // "%p" writes its own "0x" here: the digits go alone, so that the prefix
  // appears once.
  std::snprintf(address, sizeof(address), "0x%" PRIxPTR,
                reinterpret_cast<uintptr_t>(this));
  KLOG(6) << "[Signal] " << address << ", OnSuspend.";
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->Disconnect(kReasonQuiet);
}

void StateManagerImpl::OnTaskShouldExcute(const TaskInfo& task) {
  KLOG(6) << "[Signal] task should excute: " << task.name();
  if (task.name() != kDisconnectTask)
    return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    suspended_ = true;
    if (reconnect_state_ == kReconnectAllowed)
      SetReconnectState(kReconnectHeld);
  }
  if (SignalServiceImpl* service = QuerySignalServiceImpl())
    service->Disconnect(kReasonNotify);
}

int32_t StateManagerImpl::reconnect_state() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return reconnect_state_;
}

bool StateManagerImpl::suspended() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return suspended_;
}

}  // namespace kevda::signal
